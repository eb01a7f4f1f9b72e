// The bench page: draws each gauge from its layers at the needles' shown bearings, every
// animation frame, easing between the panel's updates; sends control changes to the server.
"use strict";

const bench = { gauges: [], scenario: null };

function api(path, options) {
  return fetch(path, options).then(async (response) => {
    const body = await response.json().catch(() => ({}));
    if (!response.ok) {
      throw new Error(body.error || response.statusText);
    }
    return body;
  });
}

function element(tag, attributes, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, attributes || {});
  for (const child of children) {
    node.append(child);
  }
  return node;
}

function loadImage(src) {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => resolve(null);
    image.src = src;
  });
}

// Every error the page shows goes to the terminal too, one line with its file and line.
function report(where, message) {
  fetch("/api/log", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ where, message: String(message) }),
  }).catch(() => {});
}

function scriptPlace(stack) {
  const found = /([\w.-]+\.js):(\d+)/.exec(stack || "");
  return found ? `${found[1]}:${found[2]}` : "bench.js";
}

window.addEventListener("error", (event) =>
  report(`${(event.filename || "bench.js").split("/").pop()}:${event.lineno}`, event.message));
window.addEventListener("unhandledrejection", (event) =>
  report(scriptPlace(event.reason && event.reason.stack), event.reason));

function variableOf(gauge, id) {
  return (gauge.variables || []).find((v) => v.id === id) || { id, symbol: "", meaning: "" };
}

function variableLabel(gauge, id) {
  const known = variableOf(gauge, id);
  return known.symbol ? `${id} ${known.symbol} (${known.meaning})` : `${id}`;
}

// Engine 1's controls and readouts before engine 2's, whatever order the module lists them in.
function engineOf(gauge, id) {
  const found = /engine (\d+)/i.exec(variableOf(gauge, id).meaning || "");
  return found ? Number(found[1]) : 1000;
}

function inEngineOrder(gauge, ids) {
  return [...ids].sort((a, b) => engineOf(gauge, a) - engineOf(gauge, b) || a - b);
}

// A slider's step: a round number of dial units, about 300 to the dial, so that it lands on
// every labelled mark (10 rpm on 500 to 3500, 0.1 inHg on 5 to 40).
function roundStep(lower, upper) {
  return 10 ** Math.floor(Math.log10((upper - lower) / 300));
}

function shownNumber(value, step) {
  const digits = Math.max(0, -Math.floor(Math.log10(step || 1))) + 2;
  return String(Number(value.toFixed(digits)));
}

// Sends one change; the gauge's state comes back through the event stream.
function sendChange(gauge, change, fail) {
  const sent = performance.now();
  return api(`/api/gauges/${gauge.index}/variables`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify(change),
  }).then((answer) => {
    gauge.errorNode.textContent = "";
    gauge.pendingChange = { generation: answer.generation, sent };
    return answer;
  }).catch((error) => fail(error.message));
}

// A box the user types in: a change sends it; a value refused, by the page or the server, puts
// the gauge's value back and says why.
function valueBox(gauge, id, kind, send) {
  const input = element("input", { type: "text", inputMode: "decimal", id: `${kind}-${gauge.index}-${id}` });
  input.addEventListener("change", () => {
    const text = input.value.trim();
    const value = Number(text);
    if (text === "" || !Number.isFinite(value)) {
      refuse(gauge, `${variableLabel(gauge, id)}: '${text}' is not a number`);
      return;
    }
    send(value);
  });
  return input;
}

function refuse(gauge, message) {
  gauge.errorNode.textContent = message;
  report(gauge.file, message);
  showControls(gauge, true);
}

function controlsFor(gauge, card) {
  gauge.showInputs = {};
  gauge.rawInputs = {};
  gauge.errorNode = element("div", { className: "error", id: `error-${gauge.index}` });
  const unit = gauge.dialUnit || "dial units";
  const needles = new Map(gauge.needles.map((n) => [n.variable, n]));
  for (const id of inEngineOrder(gauge, needles.keys())) {
    const needle = needles.get(id);
    const box = element("div", { className: "control" });
    box.append(element("label", { textContent: `${variableLabel(gauge, id)}: ${unit}` }));
    const control = { needle };
    const fail = (message) => refuse(gauge, message);
    control.number = valueBox(gauge, id, "show", (value) =>
      sendChange(gauge, { show: { [id]: value } }, fail));
    box.append(control.number);
    if (needle.lower !== undefined) {
      control.step = roundStep(needle.lower, needle.upper);
      control.slider = element("input", { type: "range", min: needle.lower, max: needle.upper,
                                           step: control.step, id: `slider-${gauge.index}-${id}` });
      // A slider follows the gauge except while it is being dragged.
      control.slider.addEventListener("pointerdown", () => { control.dragging = true; });
      control.slider.addEventListener("pointerup", () => { control.dragging = false; });
      control.slider.addEventListener("input", () => {
        control.number.value = control.slider.value;
        sendChange(gauge, { show: { [id]: Number(control.slider.value) } }, fail);
      });
      box.append(control.slider);
    }
    gauge.showInputs[id] = control;
    card.append(box);
  }
  for (const id of inEngineOrder(gauge, gauge.variables.map((v) => v.id))) {
    const box = element("div", { className: "control" });
    box.append(element("label", { textContent: `${variableLabel(gauge, id)}: raw` }));
    const input = valueBox(gauge, id, "raw", (value) =>
      sendChange(gauge, { raw: { [id]: value } }, (message) => refuse(gauge, message)));
    gauge.rawInputs[id] = input;
    box.append(input);
    card.append(box);
  }
  card.append(gauge.errorNode);
}

// The controls show the gauge's state: each dial-unit control what the needle's routine returns
// now, each raw one the variable's value. A box being typed in is left alone unless `all`.
function showControls(gauge, all) {
  const state = gauge.latest;
  if (!state || !gauge.showInputs) {
    return;
  }
  const typing = (input) => !all && document.activeElement === input;
  const byElement = new Map((state.needles || []).map((n) => [n.element, n]));
  for (const needle of gauge.needles) {
    const control = gauge.showInputs[needle.variable];
    const reading = byElement.get(needle.element);
    if (!control || !reading) {
      continue;
    }
    if (!typing(control.number)) {
      control.number.value = shownNumber(reading.value, control.step);
    }
    if (control.slider && (all || !control.dragging)) {
      control.slider.value = reading.value;
    }
  }
  for (const [id, input] of Object.entries(gauge.rawInputs)) {
    const value = (state.variables || {})[id];
    if (value !== undefined && !typing(input)) {
      input.value = String(value);
    }
  }
}

function checkResults(gauge) {
  const box = element("div", { className: "check" });
  if (!gauge.check || !gauge.check.rules) {
    box.append(element("div", { textContent: "check: no result" }));
    return box;
  }
  const groups = new Map();
  for (const rule of gauge.check.rules) {
    if (!groups.has(rule.group)) {
      groups.set(rule.group, []);
    }
    groups.get(rule.group).push(rule);
  }
  for (const [group, rules] of groups) {
    const failed = rules.filter((r) => r.failed).length;
    const details = element("details", { className: "check-group" });
    details.dataset.group = group;
    details.dataset.failed = failed;
    details.append(element("summary", {
      textContent: `${group}: ${rules.length - failed} of ${rules.length} kept`,
      className: failed ? "FAIL" : "PASS" }));
    for (const rule of rules) {
      details.append(element("div", {
        className: rule.status.replace(" ", "-"),
        textContent: `${rule.status} ${rule.rule}${rule.detail ? ": " + rule.detail : ""}` }));
    }
    box.append(details);
  }
  return box;
}

function tooltipFor(gauge, canvas, tip) {
  let asked = 0;
  canvas.addEventListener("mousemove", (event) => {
    const box = canvas.getBoundingClientRect();
    const x = Math.floor((event.clientX - box.left) * gauge.width / box.width);
    const y = Math.floor((event.clientY - box.top) * gauge.height / box.height);
    const ask = ++asked;
    api(`/api/gauges/${gauge.index}/tooltip?x=${x}&y=${y}`).then((answer) => {
      if (ask !== asked) {
        return;
      }
      tip.textContent = answer.id ? answer.label : "";
      tip.dataset.tooltipId = answer.id;
      tip.style.display = answer.id ? "block" : "none";
      tip.style.left = `${event.clientX - box.left + 12}px`;
      tip.style.top = `${event.clientY - box.top + 16}px`;
    }).catch(() => { tip.style.display = "none"; });
  });
  canvas.addEventListener("mouseleave", () => { ++asked; tip.style.display = "none"; });
}

async function buildGauge(gauge, container) {
  const card = element("div", { className: "gauge", id: `gauge-${gauge.index}` });
  card.append(element("h2", { textContent: `${gauge.name || "?"} (${gauge.file})` }));
  gauge.faultNode = element("div", { className: "fault", id: `fault-${gauge.index}` });
  container.append(card);
  if (gauge.layers) {
    const frame = element("div", { className: "frame" });
    const canvas = element("canvas", { width: gauge.width, height: gauge.height,
                                       id: `canvas-${gauge.index}` });
    const tip = element("div", { className: "tooltip", id: `tooltip-${gauge.index}` });
    frame.append(canvas, tip);
    card.append(frame);
    gauge.canvas = canvas;
    gauge.context = canvas.getContext("2d");
    gauge.images = await Promise.all(gauge.layers.map(
      (layer) => loadImage(`/api/gauges/${gauge.index}/pictures/${layer.picture}.png?${gauge.starts}`)));
    gauge.readings = element("div", { className: "reading", id: `reading-${gauge.index}` });
    card.append(gauge.readings);
    tooltipFor(gauge, canvas, tip);
    controlsFor(gauge, card);
  }
  card.append(gauge.faultNode);
  card.append(checkResults(gauge));
  gauge.from = {};
  gauge.to = {};
  gauge.arrived = performance.now();
  showFault(gauge, gauge.fault);
}

function showFault(gauge, fault) {
  gauge.faultNode.textContent = fault ? `fault: ${fault} ` : "";
  if (fault) {
    const again = element("button", { textContent: "Start again", id: `restart-${gauge.index}` });
    again.addEventListener("click", () => {
      again.disabled = true;
      api(`/api/gauges/${gauge.index}/restart`, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: "{}",
      }).then(() => location.reload()).catch((error) => {
        gauge.faultNode.textContent = `fault: ${error.message}`;
      });
    });
    gauge.faultNode.append(again);
  }
  if (gauge.canvas) {
    gauge.canvas.style.opacity = fault ? 0.4 : 1;
  }
}

// Where each needle points now: from where it stood toward the latest update's bearing, over
// one update interval, so the needles move every frame rather than 18 times a second.
function bearingNow(gauge, element, now) {
  const to = gauge.to[element];
  if (to === undefined) {
    return 0;
  }
  const from = gauge.from[element] === undefined ? to : gauge.from[element];
  const share = Math.min(1, (now - gauge.arrived) / (gauge.updateInterval * 1000));
  // The short way round: a needle passing straight up goes from 359 to 1, not back through 180.
  const turn = ((to - from) % 360 + 540) % 360 - 180;
  return ((from + turn * share) % 360 + 360) % 360;
}

function draw(gauge, now) {
  const context = gauge.context;
  if (!context) {
    return;
  }
  context.clearRect(0, 0, gauge.width, gauge.height);
  gauge.layers.forEach((layer, i) => {
    const image = gauge.images[i];
    if (!image) {
      return;
    }
    if (layer.kind === "static") {
      context.drawImage(image, layer.anchor.x - layer.bitmapAnchor.x,
                        layer.anchor.y - layer.bitmapAnchor.y);
      return;
    }
    const bearing = bearingNow(gauge, layer.element, now);
    // The bitmap points along +x, which is bearing 90; canvas angles turn clockwise.
    context.save();
    context.translate(layer.anchor.x + 0.5, layer.anchor.y + 0.5);
    context.rotate((bearing - 90) * Math.PI / 180);
    context.drawImage(image, -layer.bitmapAnchor.x - 0.5, -layer.bitmapAnchor.y - 0.5);
    context.restore();
    gauge.canvas.dataset[`needle${layer.element}`] = bearing.toFixed(2);
  });
  const bearings = gauge.layers.filter((l) => l.kind === "needle")
    .map((l) => bearingNow(gauge, l.element, now).toFixed(2));
  gauge.canvas.dataset.bearings = bearings.join(" ");
  if (gauge.pendingChange && gauge.shownGeneration >= gauge.pendingChange.generation) {
    gauge.canvas.dataset.latencyMs = (now - gauge.pendingChange.sent).toFixed(1);
    gauge.pendingChange = null;
  }
}

function takeState(gauge, state, now) {
  if (state.fault !== gauge.lastFault) {
    gauge.lastFault = state.fault;
    showFault(gauge, state.fault);
  }
  if (state.starts !== gauge.starts && !gauge.stale) {
    gauge.stale = true;
    gauge.faultNode.textContent = "the module was loaded again: reload the page to see it";
  }
  gauge.latest = state;
  showControls(gauge, false);
  if (!state.needles || !state.needles.length) {
    return;
  }
  for (const needle of state.needles) {
    gauge.from[needle.element] = bearingNow(gauge, needle.element, now);
    gauge.to[needle.element] = needle.shown;
  }
  gauge.arrived = now;
  gauge.shownGeneration = state.generation;
  if (gauge.readings) {
    const unit = gauge.dialUnit || "dial units";
    const byVariable = new Map(gauge.needles.map((n) => [n.variable, n.element]));
    const byElement = new Map(state.needles.map((n) => [n.element, n]));
    gauge.readings.textContent = inEngineOrder(gauge, byVariable.keys()).map((id) => {
      const n = byElement.get(byVariable.get(id));
      const known = variableOf(gauge, id);
      const name = known.meaning ? `${known.meaning} (${id})` : `variable ${id}`;
      return n ? `${name}: ${n.value.toFixed(2)} ${unit}, direction ${n.direction.toFixed(1)}°, shown ${n.shown.toFixed(1)}°` : name;
    }).join("\n");
    gauge.readings.style.whiteSpace = "pre-wrap";
  }
}

// The gauges' states as they change, pushed by the server; the browser reconnects by itself.
function listen() {
  const events = new EventSource("/api/events");
  events.addEventListener("state", (event) => {
    const state = JSON.parse(event.data);
    const gauge = bench.gauges[state.index];
    if (gauge) {
      takeState(gauge, state, performance.now());
    }
  });
  events.addEventListener("open", () => { document.getElementById("stats").dataset.server = "open"; });
  // The server closed this stream to keep within its limits; the browser opens a new one.
  events.addEventListener("closed", (event) => {
    const reason = JSON.parse(event.data).reason;
    document.getElementById("stats").textContent = `server: ${reason}; trying again`;
  });
  events.addEventListener("error", () => {
    document.getElementById("stats").textContent = "server: connection lost, trying again";
  });
}

let frames = 0, counted = performance.now();
function frame(now) {
  for (const gauge of bench.gauges) {
    draw(gauge, now);
  }
  playScenario(now);
  ++frames;
  if (now - counted >= 1000) {
    const fps = frames * 1000 / (now - counted);
    document.body.dataset.fps = fps.toFixed(1);
    document.getElementById("stats").textContent = `${fps.toFixed(0)} frames a second`;
    frames = 0;
    counted = now;
  }
  requestAnimationFrame(frame);
}

// Scenarios: each frame, the value every variable holds at the scenario's time; a value that
// changed goes to each gauge that reads the variable.
function useScenario(events) {
  bench.scenario = { events, time: 0, playing: false, last: null, sent: {} };
  document.getElementById("scenario-error").textContent = "";
}

function playScenario(now) {
  const scenario = bench.scenario;
  const timeNode = document.getElementById("scenario-time");
  if (!scenario || !scenario.playing) {
    return;
  }
  if (scenario.last !== null) {
    scenario.time += (now - scenario.last) / 1000;
  }
  scenario.last = now;
  timeNode.textContent = `${scenario.time.toFixed(1)} s`;
  const current = {};
  for (const event of scenario.events) {
    if (event.seconds <= scenario.time) {
      current[event.variable] = event;
    }
  }
  for (const [id, event] of Object.entries(current)) {
    const key = `${event.shown}:${event.value}`;
    if (scenario.sent[id] === key) {
      continue;
    }
    scenario.sent[id] = key;
    for (const gauge of bench.gauges) {
      if (!gauge.variables || !gauge.variables.some((v) => v.id === Number(id))) {
        continue;
      }
      const change = event.shown ? { show: { [id]: event.value } } : { raw: { [id]: event.value } };
      sendChange(gauge, change, (message) => {
        document.getElementById("scenario-error").textContent = message;
        report(gauge.file, message);
      });
    }
  }
  const end = Math.max(...scenario.events.map((e) => e.seconds));
  if (scenario.time > end) {
    scenario.playing = false;
  }
}

async function setUpScenarios() {
  const list = document.getElementById("scenario-list");
  const scripts = await api("/api/scenarios");
  bench.scripts = scripts;
  list.append(element("option", { value: "", textContent: "(choose a scenario)" }));
  scripts.forEach((script, i) => list.append(element("option", { value: i, textContent: script.name })));
  list.addEventListener("change", () => {
    const script = bench.scripts[list.value];
    if (!script) {
      return;
    }
    if (script.error) {
      document.getElementById("scenario-error").textContent = script.error;
      bench.scenario = null;
    } else {
      useScenario(script.events);
    }
  });
  document.getElementById("scenario-file").addEventListener("change", async (event) => {
    const file = event.target.files[0];
    if (!file) {
      return;
    }
    try {
      const answer = await api("/api/scenarios", {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: file.name, text: await file.text() }),
      });
      useScenario(answer.events);
    } catch (error) {
      document.getElementById("scenario-error").textContent = error.message;
    }
    event.target.value = "";
  });
  document.getElementById("play").addEventListener("click", () => {
    if (bench.scenario) {
      if (!bench.scenario.playing && bench.scenario.time > Math.max(...bench.scenario.events.map((e) => e.seconds))) {
        useScenario(bench.scenario.events);
      }
      bench.scenario.playing = true;
      bench.scenario.last = null;
    }
  });
  document.getElementById("pause").addEventListener("click", () => {
    if (bench.scenario) {
      bench.scenario.playing = false;
    }
  });
}

async function start() {
  const gauges = await api("/api/gauges");
  const container = document.getElementById("gauges");
  for (const gauge of gauges) {
    await buildGauge(gauge, container);
  }
  bench.gauges = gauges;
  await setUpScenarios();
  document.body.dataset.ready = "true";
  listen();
  requestAnimationFrame(frame);
}

start();
