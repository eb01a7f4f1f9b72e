/*
 * Serves a module's calls into the host's services table. The constructor maps the host data area
 * and claims the trap range, so each jump into that range reaches serve. connect writes a table of
 * trap addresses for the current generation into a rotating slot and stores the table's address in
 * the module's ImportTable. replaceTable advances the generation and reconnects, so an address the
 * module cached from an older table lands on an older generation's traps, which serve records as a
 * violation. serve decodes the generation and service word from the trap address, reads the
 * arguments off the module's stack and records the call. It then runs perform, calls the
 * afterService hook and, when configured, replaces the table. perform updates the dial, mouse-list
 * and variable state the host reads later.
 */
#include "host/panel_services.h"

#include "host/layout.h"

#include "image/pe_image.h"

namespace panelhost {

namespace hm = hostmemory;

PanelServices::PanelServices(Emulator& cpu, const PeImage& image, uint32_t importTable)
    : cpu_(cpu), image_(image), importTable_(importTable) {
    cpu_.map(hm::Data, hm::DataSize, ReadWrite);
    cpu_.setTrapRange(hm::TrapBase, hm::TrapEnd, [this](const Trap& trap) { return serve(trap); });
}

// Successive generations cycle through TableSlotCount slots, each TableSlotSize bytes.
uint32_t PanelServices::tableAddress() const {
    return hm::TableSlots + (generation_ % hm::TableSlotCount) * hm::TableSlotSize;
}

// Each generation's traps form a block TableSlotSize bytes long, with 4 bytes per service word.
// The blocks repeat every TrapGenerations generations.
uint32_t PanelServices::trapAddress(uint32_t word) const {
    return hm::TrapBase + (generation_ % hm::TrapGenerations) * hm::TableSlotSize + word * 4;
}

void PanelServices::connect() {
    // Each trap address is stored little-endian, so 0x12345678 becomes the bytes 78 56 34 12.
    std::vector<uint8_t> table(hm::TableSlotSize);
    for (uint32_t word = 0; word < hm::TableWords; ++word) {
        const uint32_t trap = trapAddress(word);
        for (int b = 0; b < 4; ++b) {
            table[word * 4 + b] = static_cast<uint8_t>(trap >> (8 * b));
        }
    }
    cpu_.write(tableAddress(), table);
    // The module finds the services through ImportTable's first tableAddress field, so this store
    // is what makes the new table reachable.
    cpu_.writeWord(importTable_ + layout::importTable::tableAddress, tableAddress());
}

void PanelServices::replaceTable() {
    ++generation_;
    connect();
}

// The id is noted as read even when unset. An unset id yields unsetValue_.
double PanelServices::variable(uint32_t id) const {
    variablesRead_.insert(id);
    const auto found = variables_.find(id);
    return found == variables_.end() ? unsetValue_ : found->second;
}

TrapOutcome PanelServices::serve(const Trap& trap) {
    // The offset splits into a generation block and a word within it: 2 * TableSlotSize + 12 gives
    // generation 2, word 3. Only word-aligned offsets name a service.
    const uint32_t offset = trap.address - hm::TrapBase;
    const uint32_t generation = offset / hm::TableSlotSize;
    const uint32_t word = (offset % hm::TableSlotSize) / 4;
    if (offset % 4 != 0) {
        return TrapOutcome::stop("the module jumped to " + hexWord(trap.address) +
                                 ", inside the host's service traps but not on a service");
    }
    const auto service = describeService(word);
    if (!service) {
        return TrapOutcome::stop("the module called word " + std::to_string(word) +
                                 " (byte offset " + std::to_string(word * 4) +
                                 ") of PanelServices, a service the host does not provide");
    }

    ServiceCall call;
    call.word = service->word;
    call.name = service->name;
    call.caller = trap.caller;
    call.routine = routine_;
    call.staleTable = generation != generation_ % hm::TrapGenerations;
    try {
        RecordReader read(cpu_);
        // The first word at the stack pointer is the call's return address, so arguments start 4
        // bytes above it. An unreadable argument stops the run before the call is recorded.
        for (uint32_t i = 0; i < service->argumentCount; ++i) {
            call.arguments.push_back(read.word(trap.stack + 4 + 4 * i, "service argument"));
        }
    } catch (const RecordError& error) {
        return TrapOutcome::stop(call.name + ": " + error.what());
    }
    // A call through a replaced table is still recorded and performed. It also adds a violation.
    if (call.staleTable) {
        violations_.push_back({ViolationKind::CallThroughReplacedTable, routine_,
                               call.name + " was called through a table the host had replaced (" +
                                   std::to_string(generation_ - generation) +
                                   " replacement(s) ago): the module kept an address instead of "
                                   "re-reading ImportTable before the call"});
    }
    calls_.push_back(call);

    TrapOutcome outcome;
    try {
        outcome = perform(call.word, call.arguments);
    } catch (const RecordError& error) {
        return TrapOutcome::stop(call.name + ": " + error.what());
    }
    // A service that stops the run skips both the hook and the table replacement.
    if (!outcome.resume) {
        return outcome;
    }
    if (afterService) {
        afterService(call);
    }
    // The hook runs before the replacement, so it still sees the table the module just called
    // through.
    if (replacement_ == TableReplacement::AfterEveryService) {
        replaceTable();
    }
    // The return removes the arguments, 4 bytes each, so three arguments give 12.
    outcome.argumentBytes = 4 * service->argumentCount;
    return outcome;
}

TrapOutcome PanelServices::perform(ServiceWord word, const std::vector<uint32_t>& args) {
    RecordReader read(cpu_);
    switch (word) {
    case ServiceWord::element_list_install:
        installElements(args[0]);
        break;
    case ServiceWord::element_list_update:
        if (onUpdate) {
            onUpdate(args[0]);
        }
        break;
    case ServiceWord::element_list_kill:
        // Only the installed flag is cleared. The dial's size and record are kept.
        dial_.installed = false;
        break;
    case ServiceWord::mouse_list_install: {
        MouseState mouse;
        mouse.list = args[0];
        mouse.header = args[1];
        mouse.sizeAddress = args[2];
        // The dial size is two integers at args[2] and args[2] + 4. An unreadable one throws a
        // RecordError, which serve turns into a stop.
        mouse.size = {read.integer(args[2], "dial size handed to mouse_list_install"),
                      read.integer(args[2] + 4, "dial size handed to mouse_list_install")};
        // A grammar fault in the list is kept in `parsed` and does not stop the run. The whole
        // mouse state is replaced, dropping any earlier list.
        mouse.parsed = parseMouseList(readMouseRecords(cpu_, args[0]));
        mouse_ = std::move(mouse);
        break;
    }
    case ServiceWord::mouse_list_register:
        // Register and unregister do nothing before any mouse list is installed.
        if (mouse_) {
            mouse_->registered = true;
        }
        break;
    case ServiceWord::mouse_list_unregister:
        if (mouse_) {
            mouse_->registered = false;
        }
        break;
    case ServiceWord::lookup_var: {
        const uint32_t record = args[0];
        const uint32_t id = read.word(record + layout::moduleVar::variableId, "lookup_var record");
        // Reading the id checks only the first word. The 8-byte value lies 12 bytes further on and
        // is checked separately before the double is written.
        if (!cpu_.isMapped(record + layout::moduleVar::value, 8)) {
            return TrapOutcome::stop("lookup_var: record at " + hexWord(record) +
                                     " lies outside the module's memory");
        }
        cpu_.writeDouble(record + layout::moduleVar::value, variable(id));
        break;
    }
    case ServiceWord::element_list_query:
    case ServiceWord::element_list_initialize:
    case ServiceWord::element_list_generate:
    case ServiceWord::element_list_plot:
        break;
    }
    return TrapOutcome::returnRemoving(0);
}

// Loads every element's bitmap (its size, which is all the host keeps here) into a host record
// and points the static images' loadedImage at theirs.
void PanelServices::installElements(uint32_t root) {
    const std::vector<ElementRecord> elements = readElementTree(cpu_, root);
    // The dial is reset first, so a tree with no elements leaves it uninstalled.
    dial_ = {};
    // Elements past LoadedBitmapCount get no host record.
    for (size_t i = 0; i < elements.size() && i < hm::LoadedBitmapCount; ++i) {
        const ElementRecord& element = elements[i];
        PixelPoint size;
        std::string fault;
        if (const Resource* resource =
                image_.findResource(recordFormat::BitmapResourceType, element.bitmapId)) {
            try {
                const Dib dib =
                    parseDib(resource->data, "bitmap " + std::to_string(element.bitmapId));
                // A missing or unparsable bitmap leaves the size at 0 by 0, with `fault` saying
                // why. Its record is still written.
                size = {dib.width, dib.rows()};
            } catch (const ImageError& error) {
                fault = error.what();
            }
        } else {
            fault = "the module has no bitmap resource " + std::to_string(element.bitmapId);
        }
        const uint32_t record =
            hm::LoadedBitmaps + static_cast<uint32_t>(i) * layout::loadedBitmap::size;
        cpu_.writeWord(record + layout::loadedBitmap::bitmapId, element.bitmapId);
        cpu_.writeWord(record + layout::loadedBitmap::width, static_cast<uint32_t>(size.x));
        cpu_.writeWord(record + layout::loadedBitmap::height, static_cast<uint32_t>(size.y));
        // Only static images get a pointer to their loaded record.
        if (element.kind == recordFormat::StaticImageKind) {
            cpu_.writeWord(element.address + layout::staticImage::loadedImage, record);
        }
        // Element 0 is the dial, so its record, size and any bitmap fault become the dial's state.
        if (i == 0) {
            dial_.installed = true;
            dial_.loadedRecord = record;
            dial_.size = size;
            dial_.bitmapFault = fault;
        }
    }
}

} // namespace panelhost
