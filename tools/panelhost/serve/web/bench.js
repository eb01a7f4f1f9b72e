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

function variableLabel(gauge, id) {
  const known = (gauge.variables || []).find((v) => v.id === id);
  return known && known.symbol ? `${id} ${known.symbol} (${known.meaning})` : `${id}`;
}

// Sends one change; the answer's generation tells which panel update first carries it.
function sendChange(gauge, change, errorNode) {
  const sent = performance.now();
  return api(`/api/gauges/${gauge.index}/variables`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify(change),
  }).then((answer) => {
    errorNode.textContent = "";
    gauge.pendingChange = { generation: answer.generation, sent };
    for (const [id, raw] of Object.entries({ ...(change.raw || {}), ...(answer.raw || {}) })) {
      const input = gauge.rawInputs[id];
      if (input) {
        input.value = raw;
      }
    }
    return answer;
  }).catch((error) => { errorNode.textContent = error.message; });
}

function controlsFor(gauge, card) {
  gauge.rawInputs = {};
  const errorNode = element("div", { className: "error" });
  for (const needle of gauge.needles) {
    const id = needle.variable;
    const unit = gauge.dialUnit || "dial units";
    const box = element("div", { className: "control" });
    box.append(element("label", { textContent: `${variableLabel(gauge, id)}: ${unit}` }));
    const number = element("input", { type: "number", step: "any", id: `show-${gauge.index}-${id}` });
    box.append(number);
    if (needle.lower !== undefined) {
      const slider = element("input", { type: "range", min: needle.lower, max: needle.upper,
                                        step: (needle.upper - needle.lower) / 300,
                                        id: `slider-${gauge.index}-${id}` });
      slider.value = needle.lower;
      box.slider = slider;
      slider.addEventListener("input", () => {
        number.value = slider.value;
        sendChange(gauge, { show: { [id]: Number(slider.value) } }, errorNode);
      });
      box.append(slider);
    }
    number.addEventListener("change", () => {
      if (box.slider) {
        box.slider.value = number.value;
      }
      sendChange(gauge, { show: { [id]: Number(number.value) } }, errorNode);
    });
    card.append(box);
  }
  for (const variable of gauge.variables) {
    const box = element("div", { className: "control" });
    box.append(element("label", { textContent: `${variableLabel(gauge, variable.id)}: raw` }));
    const input = element("input", { type: "number", step: "any", value: 0,
                                     id: `raw-${gauge.index}-${variable.id}` });
    input.addEventListener("change", () =>
      sendChange(gauge, { raw: { [variable.id]: Number(input.value) } }, errorNode));
    gauge.rawInputs[variable.id] = input;
    box.append(input);
    card.append(box);
  }
  card.append(errorNode);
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
  gauge.faultNode.textContent = fault ? `fault: ${fault}` : "";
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

function takeState(gauge, answer, now) {
  if (answer.fault !== gauge.lastFault) {
    gauge.lastFault = answer.fault;
    showFault(gauge, answer.fault);
  }
  if (answer.starts !== gauge.starts && !gauge.stale) {
    gauge.stale = true;
    gauge.faultNode.textContent = "the module was loaded again: reload the page to see it";
  }
  const state = answer;
  if (!state || !state.needles || state.time === gauge.stateTime) {
    return;
  }
  gauge.stateTime = state.time;
  for (const needle of state.needles) {
    gauge.from[needle.element] = bearingNow(gauge, needle.element, now);
    gauge.to[needle.element] = needle.shown;
  }
  gauge.arrived = now;
  gauge.shownGeneration = state.generation;
  if (gauge.readings) {
    gauge.readings.textContent = state.needles.map(
      (n) => `value ${n.value.toFixed(1)} ${gauge.dialUnit}  direction ${n.direction.toFixed(1)}°  shown ${n.shown.toFixed(1)}°`).join("\n");
    gauge.readings.style.whiteSpace = "pre";
  }
}

async function poll() {
  try {
    const states = await api("/api/state");
    const now = performance.now();
    states.forEach((answer, i) => { if (bench.gauges[i]) takeState(bench.gauges[i], answer, now); });
  } catch (error) {
    document.getElementById("stats").textContent = `server: ${error.message}`;
  }
  setTimeout(poll, 25);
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
      sendChange(gauge, change, document.getElementById("scenario-error"));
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
  poll();
  requestAnimationFrame(frame);
}

start();
