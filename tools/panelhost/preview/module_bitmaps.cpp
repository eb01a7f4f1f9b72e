/*
 * Parses each bitmap resource once, on its first request, and keeps it in parsed_. A missing or
 * unreadable resource becomes a PreviewError that names the module.
 */
#include "preview/module_bitmaps.h"

#include "host/record_format.h"
#include "image/image_error.h"
#include "image/pe_image.h"
#include "preview/preview_error.h"

namespace panelhost::preview {

const Dib& ModuleBitmaps::bitmap(uint32_t id) {
    // Later requests return the cached entry. A std::map never moves its nodes on insert, so
    // references handed out earlier stay valid.
    if (const auto found = parsed_.find(id); found != parsed_.end()) {
        return found->second;
    }
    const Resource* resource = image_.findResource(recordFormat::BitmapResourceType, id);
    if (resource == nullptr) {
        throw PreviewError(image_.name() + ": the module has no bitmap resource " +
                           std::to_string(id) + ", which its element tree names");
    }
    try {
        return parsed_.emplace(id, parseDib(resource->data, "bitmap " + std::to_string(id)))
            .first->second;
    } catch (const ImageError& error) {
        throw PreviewError(image_.name() + ": " + error.what());
    }
}

} // namespace panelhost::preview
