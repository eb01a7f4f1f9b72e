/*
 * Parses a flat run of mouse-rectangle records into a tree of nested areas, then finds which
 * tooltip lies under a point. parseMouseList moves the records into the result and hands a Parser
 * a reference to them. The parser's `next` index walks forward as group recurses through open and
 * close records, and its `fault` keeps the first grammar break it meets. After the outermost
 * group, the list must hold exactly one end record, as its last record. tooltipAt tests the
 * outermost box, which takes the dial's size when its own box is 0 by 0, then descends into nested
 * areas that hold the point.
 */
#include "host/mouse_list.h"

namespace panelhost {

namespace {

// `records` refers to the vector inside the ParsedMouseList under construction, so the parser must
// not outlive it. `next` is the index of the first record not yet consumed.
struct Parser {
    const std::vector<MouseRectRecord>& records;
    size_t next = 0;
    std::string fault;

    // One-based index and kind for messages: index 2 holding kind 5 gives "record 3 (kind 5)".
    std::string at(size_t index) const {
        return "record " + std::to_string(index + 1) + " (kind " +
               std::to_string(records[index].kind) + ")";
    }

    // Consumes one open record, any nested groups, then the matching close record, leaving `next`
    // just past the close. On any break it sets `fault` and returns nothing, and every caller up
    // the recursion returns at once.
    std::optional<MouseArea> group(int depth) {
        if (next >= records.size()) {
            fault = "the list ends inside an open rectangle";
            return std::nullopt;
        }
        if (records[next].kind != recordFormat::MouseParentOpen) {
            fault = at(next) + " where a rectangle should open";
            return std::nullopt;
        }
        const MouseRectRecord& open = records[next];
        // The area stores `next` before the increment, so `record` is the index of its own opening
        // record.
        MouseArea area{open.x, open.y, open.width, open.height, open.tooltipId, next, {}};
        ++next;
        // Nesting deeper than the records could hold means a fault already; the bound only
        // keeps a hostile list from exhausting the stack.
        if (depth > 64) {
            fault = "rectangles nest more than 64 deep";
            return std::nullopt;
        }
        // Only open records start children. Any other kind ends this loop and must then be this
        // group's close.
        while (next < records.size() && records[next].kind == recordFormat::MouseParentOpen) {
            auto inner = group(depth + 1);
            if (!inner) {
                return std::nullopt;
            }
            area.inner.push_back(std::move(*inner));
        }
        if (next >= records.size()) {
            fault = "the list ends inside an open rectangle";
            return std::nullopt;
        }
        if (records[next].kind != recordFormat::MouseParentClose) {
            fault = at(next) + " where the rectangle opened by record " +
                    std::to_string(area.record + 1) + " should close";
            return std::nullopt;
        }
        ++next;
        return area;
    }
};

// Half-open box: with x = 10 and width 20, pixel 10 is inside and 30 is not. The far edges are
// summed in 64 bits so a box near the 32-bit limit cannot overflow. Width and height are passed
// separately so the outermost box can use the dial's size.
bool contains(const MouseArea& area, int32_t width, int32_t height, int32_t x, int32_t y) {
    return x >= area.x && y >= area.y && int64_t{x} < int64_t{area.x} + width &&
           int64_t{y} < int64_t{area.y} + height;
}

// Inner areas are tried in list order. One that holds the point but names no tooltip, itself or
// below, lets the search go on to later siblings. Only then does this area's own id, possibly 0,
// come back.
uint32_t innermostTooltip(const MouseArea& area, int32_t x, int32_t y) {
    for (const MouseArea& inner : area.inner) {
        if (contains(inner, inner.width, inner.height, x, y)) {
            if (const uint32_t tooltip = innermostTooltip(inner, x, y)) {
                return tooltip;
            }
        }
    }
    return area.tooltipId;
}

} // namespace

ParsedMouseList parseMouseList(std::vector<MouseRectRecord> records) {
    ParsedMouseList parsed;
    parsed.records = std::move(records);
    Parser parser{parsed.records, 0, {}};
    auto outermost = parser.group(0);
    if (!outermost) {
        parsed.fault = parser.fault;
        return parsed;
    }
    // A group that parsed cleanly must still be followed by the end record, and nothing may follow
    // that.
    if (parser.next >= parsed.records.size()) {
        parsed.fault = "no end record after the outermost rectangle";
        return parsed;
    }
    if (parsed.records[parser.next].kind != recordFormat::MouseListEnd) {
        parsed.fault = parser.at(parser.next) + " after the outermost rectangle, where the list " +
                       "should end";
        return parsed;
    }
    if (parser.next + 1 != parsed.records.size()) {
        parsed.fault = "records follow the end record";
        return parsed;
    }
    // `outermost` is set only after every check passes, which is why valid() tests both it and the
    // fault.
    parsed.outermost = std::move(*outermost);
    return parsed;
}

uint32_t tooltipAt(const MouseArea& outermost, PixelPoint dialSize, int32_t x, int32_t y) {
    // Only a box that is 0 by 0 takes the dial's size. A box with 0 width and nonzero height keeps
    // its 0 and covers no pixel.
    const bool sizedByDial = outermost.width == 0 && outermost.height == 0;
    const int32_t width = sizedByDial ? dialSize.x : outermost.width;
    const int32_t height = sizedByDial ? dialSize.y : outermost.height;
    if (!contains(outermost, width, height, x, y)) {
        return 0;
    }
    return innermostTooltip(outermost, x, y);
}

} // namespace panelhost
