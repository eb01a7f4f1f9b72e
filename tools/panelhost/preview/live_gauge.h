// A gauge installed in the host and kept running for pictures: the host writes the simulator
// variables and calls the value routines on every update, as the panel does; each needle turns
// from its rest position toward its value no faster than its turn-rate limit.
#pragma once

#include "host/gauge_host.h"
#include "preview/gauge_picture.h"
#include "preview/module_bitmaps.h"
#include "render/scene.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace panelhost::preview {

enum class OverlayKind { Calibration, Mouse };

// Where one needle stands after the last update.
struct NeedleReading {
    uint32_t element = 0;
    double value = 0;     // the value routine's result, in dial units
    double direction = 0; // the bearing the calibration table gives for it
    double shown = 0;     // the bearing the needle shows, after its turn-rate limit
};

class LiveGauge {
public:
    // Loads the module into the host and installs its gauge: load notice, module init, query,
    // install, initialize. Throws RoutineFailure when a routine does not return cleanly and
    // PreviewError when the gauge cannot be drawn (ModuleError, RecordError from the host).
    explicit LiveGauge(const PeImage& image);
    ~LiveGauge();
    LiveGauge(const LiveGauge&) = delete;
    LiveGauge& operator=(const LiveGauge&) = delete;

    // The simulator variables from now on; others keep their values (0 until set).
    void setVariables(const std::map<uint32_t, double>& variables);

    // One panel cycle, `seconds` after the last: update (the host writes each needle's variable
    // and calls its value routine), generate and draw; then every needle turns toward its new
    // direction by at most its rate times `seconds`. Throws RoutineFailure.
    void update(double seconds);
    // Needles straight to their directions, as after long enough at the same values.
    void settle();

    const std::vector<NeedleReading>& needles() const { return readings_; }
    const std::vector<ElementRecord>& elementTree() const { return tree_; }

    // The picture at the needles' shown bearings; bitmaps are borrowed from this object.
    render::Scene scene();
    void turnNeedles(render::Scene& scene) const;
    render::Overlay overlay(const std::vector<OverlayKind>& kinds) const;

    GaugeHost& host() { return *host_; }
    const GaugeHost& host() const { return *host_; }

private:
    void expectClean(const RoutineRun& run) const;
    void readNeedles();
    NeedleBearings shownBearings() const;
    NeedleBearings directions() const;

    const PeImage& image_;
    std::unique_ptr<GaugeHost> host_;
    ModuleBitmaps bitmaps_;
    std::vector<ElementRecord> tree_;
    NeedleBearings rest_; // each needle's bearing at its lower stop
    std::vector<NeedleReading> readings_;
};

// The gauge's name and element tree as the module is loaded, before any of its code runs: what
// a command needs to name a gauge's variables without installing it. Throws PreviewError as
// LiveGauge does.
struct LoadedRecords {
    std::string name;
    std::vector<ElementRecord> tree;
};
LoadedRecords recordsAtLoad(const PeImage& image);

} // namespace panelhost::preview
