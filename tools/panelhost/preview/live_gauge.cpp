/*
 * Runs a gauge module through the host to show it live. The constructor drives the host through
 * its start-up calls in a fixed order and stops at the first routine that reports a problem. It
 * then keeps the element tree and a rest bearing for each needle. Each update runs the module's
 * update, generate and draw routines and re-reads the needles, which scene, turnNeedles and
 * overlay turn into pictures. Host module and record errors surface as PreviewError, and routine
 * problems as RoutineFailure.
 */
#include "preview/live_gauge.h"

#include "host/needle.h"
#include "image/pe_image.h"
#include "preview/preview_error.h"

#include <cmath>

namespace panelhost::preview {

LiveGauge::LiveGauge(const PeImage& image) : image_(image), bitmaps_(image) {
    try {
        host_ = std::make_unique<GaugeHost>(image);
        expectClean(host_->moduleEntry(1));
        expectClean(host_->moduleInit());
        host_->connectServices();
        expectClean(host_->query());
        expectClean(host_->install(0));
        expectClean(host_->initialize());
        tree_ = host_->elements();
    } catch (const ModuleError& error) {
        throw PreviewError(error.what());
    } catch (const RecordError& error) {
        // A record error's message gets the image name in front; a module error's text is passed
        // on as it stands.
        throw PreviewError(image_.name() + ": " + error.what());
    }
    // Only needles get a rest bearing; shownBearings falls back to it for any needle that has no
    // reading.
    for (const ElementRecord& element : tree_) {
        if (!element.needle) {
            continue;
        }
        // A needle without a table cannot be given any bearing, so the gauge is refused here
        // rather than when it is drawn.
        if (element.needle->calibration.empty()) {
            throw PreviewError(image_.name() + ": the needle at " + hexWord(element.address) +
                               " has no calibration table, so it has no direction");
        }
        // Before the first update every needle rests at its lower stop.
        rest_[element.address] =
            Calibration(element.anchor, element.needle->calibration).direction(-INFINITY);
    }
}

LiveGauge::~LiveGauge() = default;

// Reads the gauge's name and element tree with code running turned off, so no module routine runs
// here.
LoadedRecords recordsAtLoad(const PeImage& image) {
    try {
        HostOptions options;
        options.runCode = false;
        const GaugeHost host(image, options);
        return {host.gaugeName(), host.elements()};
    } catch (const ModuleError& error) {
        throw PreviewError(error.what());
    } catch (const RecordError& error) {
        throw PreviewError(image.name() + ": " + error.what());
    }
}

void LiveGauge::expectClean(const RoutineRun& run) const {
    if (!run.ok()) {
        // Only the first problem of a failed run goes into the message.
        throw RoutineFailure(image_.name() + ": " + run.name + ": " + run.problems.front());
    }
}

void LiveGauge::setVariables(const std::map<uint32_t, double>& variables) {
    for (const auto& [id, value] : variables) {
        host_->services().setVariable(id, value);
    }
}

void LiveGauge::update(double seconds) {
    // Comparing the count before and after shows whether a value routine failed during this
    // update; the last failed reading is then taken as that failure.
    const size_t failedBefore = host_->failedReadingCount();
    expectClean(host_->update(seconds));
    // Value routines run inside the update's service call; their faults are their own.
    if (host_->failedReadingCount() != failedBefore) {
        expectClean(host_->lastFailedReading()->run);
    }
    expectClean(host_->generate(0));
    expectClean(host_->draw());

    readNeedles();
}

void LiveGauge::settle() {
    host_->settleNeedles();
    readNeedles();
}

// The needles as the host shows them: it turns each at its rate, for every command alike.
void LiveGauge::readNeedles() {
    // Needles the host reports without a direction are left out, so their bearing falls back to
    // the rest bearing.
    readings_.clear();
    for (const NeedleView& view : host_->needleViews()) {
        if (view.hasDirection) {
            readings_.push_back({view.address, view.value, view.direction, view.shown});
        }
    }
}

NeedleBearings LiveGauge::shownBearings() const {
    // Starts from the rest bearings so every needle has one, then each reading's shown bearing
    // replaces its needle's.
    NeedleBearings bearings = rest_;
    for (const NeedleReading& reading : readings_) {
        bearings[reading.element] = reading.shown;
    }
    return bearings;
}

// Only needles with a reading appear, so the calibration overlay draws no ray for the others.
NeedleBearings LiveGauge::directions() const {
    NeedleBearings bearings;
    for (const NeedleReading& reading : readings_) {
        bearings[reading.element] = reading.direction;
    }
    return bearings;
}

render::Scene LiveGauge::scene() {
    return sceneOf(tree_, bitmaps_, shownBearings());
}

void LiveGauge::turnNeedles(render::Scene& scene) const {
    preview::turnNeedles(scene, tree_, shownBearings());
}

render::Overlay LiveGauge::overlay(const std::vector<OverlayKind>& kinds) const {
    render::Overlay overlay;
    // Kinds apply in order and each fills only its own part: calibration sets marks and rays, the
    // mouse kind sets regions, and a repeated kind replaces its earlier result.
    for (const OverlayKind kind : kinds) {
        if (kind == OverlayKind::Calibration) {
            render::Overlay calibration = calibrationOverlay(tree_, directions());
            overlay.marks = std::move(calibration.marks);
            overlay.rays = std::move(calibration.rays);
            continue;
        }
        // Any kind other than Calibration is taken as the mouse overlay.
        const auto& mouse = host_->services().mouse();
        if (!mouse || !mouse->parsed.valid()) {
            throw PreviewError(image_.name() + ": the gauge installed no valid mouse list" +
                               (mouse ? ": " + mouse->parsed.fault : std::string()));
        }
        // The mouse list's size is passed as the dial size that an outermost area without extent
        // takes.
        overlay.regions = mouseOverlay(*mouse->parsed.outermost, mouse->size).regions;
    }
    return overlay;
}

} // namespace panelhost::preview
