#!/usr/bin/python3
"""The live bench in headless Chromium: starts `panelhost serve --port 0` on the modules given,
loads the page, sets a needle's dial value through its control and reads the needle's bearing
back from the page; hovers over the dial and reads the tooltip. With --screenshot FILE it also
saves the page; with --measure SECONDS it reports frames a second and change-to-frame latency.

    browser_test.py PANELHOST MODULE.gau... [--screenshot FILE] [--measure SECONDS]
"""
import argparse
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common import utils
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def start_bench(panelhost, modules, scripts):
    server = subprocess.Popen([panelhost, "serve", "--port", "0", *modules, *scripts],
                              stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    found = re.search(r"127\.0\.0\.1:(\d+)/", line)
    if not found:
        server.kill()
        fail(f"panelhost serve printed no port: {line!r}")
    return server, int(found.group(1))


def api(port, path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as answer:
        return json.load(answer)


class LoopbackService(Service):
    """The driver, reached by address rather than as "localhost", which a machine without
    /etc/hosts cannot resolve."""

    @property
    def service_url(self):
        return f"http://127.0.0.1:{self.port}"

    def is_connectable(self):
        return utils.is_connectable(self.port, "127.0.0.1")


def browser(profile):
    """Headless Chromium, started here and attached to by its driver at 127.0.0.1: the driver
    would otherwise reach the browser it starts as "localhost", which a machine without
    /etc/hosts (a bare root made by debootstrap) cannot resolve. Returns the driver and the
    browser's process."""
    port = utils.free_port()
    chromium = subprocess.Popen(
        ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", f"--user-data-dir={profile}", "--window-size=1100,1100",
         "--no-proxy-server", "--remote-debugging-address=127.0.0.1",
         f"--remote-debugging-port={port}", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 30
    while not utils.is_connectable(port, "127.0.0.1"):
        if chromium.poll() is not None or time.monotonic() > deadline:
            chromium.kill()
            fail("Chromium did not open its debugging port")
        time.sleep(0.1)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.debugger_address = f"127.0.0.1:{port}"
    try:
        driver = webdriver.Chrome(service=LoopbackService("/usr/bin/chromedriver"),
                                  options=options)
    except Exception:
        chromium.kill()
        raise
    return driver, chromium


def bearings(driver):
    text = driver.find_element(By.ID, "canvas-0").get_attribute("data-bearings") or ""
    return [float(b) for b in text.split()]


def set_input(driver, element_id, value):
    field = driver.find_element(By.ID, element_id)
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(str(value), Keys.TAB)


def value_of(driver, element_id):
    return driver.find_element(By.ID, element_id).get_attribute("value")


def wait_for(driver, what, condition, seconds=10):
    try:
        WebDriverWait(driver, seconds).until(lambda d: condition(d))
    except Exception:
        fail(what)


def controls(driver):
    """Every control's value on the page, by its id."""
    return driver.execute_script(
        "const v = {}; for (const i of document.querySelectorAll('input[id]')) v[i.id] = i.value;"
        " return v;")


def expected_controls(port):
    """The controls as the gauges' state says they should read."""
    gauges, states = api(port, "/api/gauges"), api(port, "/api/state")
    want = {}
    for gauge, state in zip(gauges, states):
        values = {n["element"]: n["value"] for n in state["needles"]}
        for needle in gauge["needles"]:
            want[f"show-{gauge['index']}-{needle['variable']}"] = values[needle["element"]]
        for key, value in state["variables"].items():
            want[f"raw-{gauge['index']}-{key}"] = value
    return want


def agrees(driver, port):
    """Whether every box on the page shows the gauges' state (dial values to 0.01)."""
    have, want = controls(driver), expected_controls(port)
    return all(key in have and have[key] != "" and abs(float(have[key]) - value) < 0.01
               for key, value in want.items())


def settled(driver):
    """The needles' bearings once they have come to rest (they turn to their first directions
    after the modules start)."""
    last = bearings(driver)
    for _ in range(50):
        time.sleep(0.2)
        now = bearings(driver)
        if now == last:
            return now
        last = now
    fail(f"the needles never come to rest: {last}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("panelhost")
    parser.add_argument("modules", nargs="+")
    parser.add_argument("--script", help="a scenario that sets 154 on the first gauge")
    parser.add_argument("--screenshot")
    parser.add_argument("--measure", type=float, default=0)
    parser.add_argument("--latency", type=int, default=0,
                        help="changes to time from the control to the first frame showing them")
    args = parser.parse_args()

    server, port = start_bench(args.panelhost, args.modules,
                               ["--script", args.script] if args.script else [])
    try:
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
            driver, chromium = browser(profile)
            try:
                run(driver, port, args)
            finally:
                driver.quit()
                # The browser and its helper processes, which share its session.
                os.killpg(chromium.pid, signal.SIGTERM)
                chromium.wait(timeout=20)
    finally:
        server.send_signal(signal.SIGINT)
        code = server.wait(timeout=20)
    if code != 0:
        fail(f"panelhost serve ended with {code} after Ctrl-C")
    print("PASS")


def run(driver, port, args):
    driver.set_page_load_timeout(30)
    driver.get(f"http://127.0.0.1:{port}/")
    WebDriverWait(driver, 30).until(
        lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "true")
    WebDriverWait(driver, 10).until(lambda d: len(bearings(d)) == 2)
    if args.latency:
        latency(driver, args.latency)  # a measurement alone, the same on any version of the page
        return
    resting = settled(driver)

    # Engine 1 to 2400 rpm: the scaler raw, then the dial value.
    set_input(driver, "raw-0-154", 9600)
    set_input(driver, "show-0-135", 2400)
    WebDriverWait(driver, 10).until(
        lambda d: d.find_element(By.ID, "raw-0-135").get_attribute("value") == "16384")
    for _ in range(100):
        state = api(port, "/api/state")[0]["needles"][0]
        if state["value"] == 2400:
            break
        time.sleep(0.05)
    if state["value"] != 2400:
        fail(f"the gauge shows {state['value']}, not 2400 rpm")
    target = state["direction"]
    try:
        WebDriverWait(driver, 10).until(lambda d: abs(bearings(d)[0] - target) < 0.05)
    except Exception:
        fail(f"the page's needle stays at {bearings(driver)[0]}, not {target:.2f}")
    if abs(bearings(driver)[1] - resting[1]) > 0.05:
        fail(f"engine 2's needle moved with engine 1's control: {resting} to {bearings(driver)}")
    print(f"needle 1 turned from {resting[0]:.2f} to {bearings(driver)[0]:.2f} degrees")

    # The tooltip over the middle of the dial, where the mouse list's rectangle lies.
    canvas = driver.find_element(By.ID, "canvas-0")
    ActionChains(driver).move_to_element(canvas).move_by_offset(3, 3).perform()
    tip = driver.find_element(By.ID, "tooltip-0")
    try:
        WebDriverWait(driver, 10).until(lambda d: tip.is_displayed() and tip.text)
    except Exception:
        fail("no tooltip shows over the dial")
    expected = api(port, "/api/gauges/0/tooltip?x=151&y=151")["label"]
    if tip.text != expected:
        fail(f"tooltip {tip.text!r}, the mouse list gives {expected!r}")
    print(f"tooltip: {tip.text}")

    scaler_case(driver, port)
    refused_values(driver, port)
    controls_in_order(driver)
    two_pages(driver, port)
    other_site(driver, port)
    if args.script:
        play_scenario(driver, port)
    if args.measure > 0:
        measure(driver, args.measure)
    if args.screenshot:
        if args.script:
            time.sleep(3.5)  # the scenario over, so that it sets nothing after the controls
        set_input(driver, "show-0-170", 2600)
        set_input(driver, "show-1-152", 25)
        set_input(driver, "show-1-187", 27)
        time.sleep(2)
        ActionChains(driver).move_to_element(canvas).move_by_offset(3, 3).perform()
        time.sleep(0.5)
        driver.save_screenshot(args.screenshot)


def scaler_case(driver, port):
    """Dial values typed with the scalers unset, then the scalers set: the boxes follow the
    needles' routines, not the numbers typed."""
    set_input(driver, "raw-0-154", 1)  # as a scaler nobody set is held
    set_input(driver, "raw-0-189", 1)
    set_input(driver, "show-0-135", 2400)
    set_input(driver, "show-0-170", 1800)
    wait_for(driver, "the rpm boxes do not show 2400 and 1800",
             lambda d: value_of(d, "show-0-135") == "2400" and value_of(d, "show-0-170") == "1800")
    set_input(driver, "raw-0-154", 9600)
    set_input(driver, "raw-0-189", 9600)
    wait_for(driver, "the rpm boxes stay at 2400 and 1800 after the scalers changed",
             lambda d: value_of(d, "show-0-135") != "2400" and value_of(d, "show-0-170") != "1800")
    wait_for(driver, f"the boxes {controls(driver)} disagree with the gauges' state",
             lambda d: agrees(d, port))
    print(f"scalers to 9600: the rpm boxes read {value_of(driver, 'show-0-135')} and "
          f"{value_of(driver, 'show-0-170')}, the sliders {value_of(driver, 'slider-0-135')} and "
          f"{value_of(driver, 'slider-0-170')}")


def refused_values(driver, port):
    """A value the gauge refuses puts its value back in the box and says why, range and all."""
    before = value_of(driver, "show-0-135")
    for typed, says in [(9000, "9000 is outside the dial, 500 to 3500"),
                        ("abc", "'abc' is not a number")]:
        set_input(driver, "show-0-135", typed)
        wait_for(driver, f"typing {typed} says nothing of {says!r}",
                 lambda d: says in d.find_element(By.ID, "error-0").text)
        wait_for(driver, f"the box keeps {value_of(driver, 'show-0-135')!r} after {typed}",
                 lambda d: value_of(d, "show-0-135") == before)
        print(f"{typed} refused: {driver.find_element(By.ID, 'error-0').text}")


def controls_in_order(driver):
    """Engine 1 before engine 2; sliders in round dial units."""
    labels = [label.text for label in driver.find_elements(By.CSS_SELECTOR, "#gauge-1 label")]
    engines = [label for label in labels if "engine" in label]
    if not engines or "engine 1" not in engines[0]:
        fail(f"the manifold-pressure gauge lists {engines}")
    step = driver.find_element(By.ID, "slider-1-152").get_attribute("step")
    if step != "0.1":
        fail(f"the inHg slider steps by {step}")
    if driver.find_element(By.ID, "slider-0-135").get_attribute("step") != "10":
        fail("the rpm slider does not step by 10")
    # Typed in the box, the slider beside it (where the focus goes next) follows, landing on 27.
    set_input(driver, "show-1-187", 27)
    wait_for(driver, f"the slider stays at {value_of(driver, 'slider-1-187')} for 27 inHg",
             lambda d: value_of(d, "slider-1-187") == "27")
    readings = driver.find_element(By.ID, "reading-1").text.splitlines()
    readings = [line for line in readings if "manifold pressure (" in line]
    if len(readings) != 2 or "engine 1" not in readings[0] or "engine 2" not in readings[1]:
        fail(f"the readouts say {readings}")


def two_pages(driver, port):
    """A second page on the bench shows what the first does, and a change on it shows on both."""
    first = driver.current_window_handle
    driver.switch_to.new_window("tab")
    driver.get(f"http://127.0.0.1:{port}/")
    wait_for(driver, "the second page never gets ready",
             lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "true",
             30)
    wait_for(driver, f"the second page's boxes {controls(driver)} disagree with the gauges",
             lambda d: agrees(d, port))
    set_input(driver, "raw-1-152", 26000)
    second = driver.current_window_handle
    driver.switch_to.window(first)
    wait_for(driver, "the first page does not show the second page's change",
             lambda d: value_of(d, "raw-1-152") == "26000" and value_of(d, "show-1-152") == "25")
    wait_for(driver, "the two pages disagree", lambda d: agrees(d, port))
    driver.switch_to.window(second)
    driver.close()
    driver.switch_to.window(first)
    print("two pages agree")


def other_site(driver, port):
    """A page of another origin (another port of this machine) that sends the bench a change, as
    text/plain (no preflight) and as JSON, and reads its gauges: the bench takes none of it."""
    page = ("<script>const bench = 'http://127.0.0.1:%d';"
            "Promise.allSettled(["
            "fetch(bench + '/api/gauges/0/variables', {method: 'POST', mode: 'no-cors',"
            " headers: {'Content-Type': 'text/plain'}, body: '{\"raw\": {\"154\": 1234}}'}),"
            "fetch(bench + '/api/gauges/0/variables', {method: 'POST',"
            " headers: {'Content-Type': 'application/json'}, body: '{\"raw\": {\"189\": 1234}}'}),"
            "fetch(bench + '/api/gauges').then((r) => r.text())"
            "]).then((all) => { document.title = all.map((r) => r.status).join(' '); });"
            "</script>" % port).encode()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    site = http.server.HTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    first = driver.current_window_handle
    driver.switch_to.new_window("tab")
    try:
        driver.get(f"http://127.0.0.1:{site.server_port}/")
        wait_for(driver, "the other site's page never finished",
                 lambda d: d.title.startswith("fulfilled") or d.title.startswith("rejected"))
        outcome = driver.title
        time.sleep(0.5)
        variables = api(port, "/api/state")[0]["variables"]
        if variables["154"] == 1234 or variables["189"] == 1234:
            fail(f"a page of another site changed the bench: {variables}")
        print(f"another site's page: {outcome}; the bench took nothing")
    finally:
        driver.close()
        driver.switch_to.window(first)
        site.shutdown()


def play_scenario(driver, port):
    """The scenario offered by --script, played: it moves the rpm boxes and sliders with the
    scalers."""
    set_input(driver, "raw-0-154", 1)
    before = {key: value_of(driver, key) for key in ["raw-0-154", "show-0-135", "slider-0-135"]}
    choice = driver.find_element(By.ID, "scenario-list")
    choice.find_elements(By.TAG_NAME, "option")[1].click()
    driver.find_element(By.ID, "play").click()
    # At 1 s engine 1 runs at 2700 rpm (its scaler 10800 over 4).
    wait_for(driver, "playing the scenario moves nothing: "
             + driver.find_element(By.ID, "scenario-error").text,
             lambda d: all(value_of(d, key) != old for key, old in before.items()), 15)
    wait_for(driver, "the boxes never show 2700 rpm while the scenario plays",
             lambda d: value_of(d, "show-0-135") == "2700" and value_of(d, "slider-0-135") == "2700",
             15)
    print(f"scenario moved {before} to "
          f"{ {key: value_of(driver, key) for key in before} }")
    time.sleep(3)  # to its end, so that it sets nothing after


def latency(driver, changes):
    """From a raw reading's change to the first frame whose needle bearing differs, timed by a
    script of the test's own in the page (not the page's own figures), over `changes` changes."""
    set_input(driver, "raw-0-154", 9600)
    time.sleep(1)
    took = []
    for i in range(changes):
        took.append(driver.execute_async_script("""
            const [id, value, done] = arguments;
            const canvas = document.getElementById("canvas-0");
            const before = canvas.dataset.bearings;
            const field = document.getElementById(id);
            const start = performance.now();
            field.value = String(value);
            field.dispatchEvent(new Event("change"));
            const look = () => {
              if (canvas.dataset.bearings !== before) done(performance.now() - start);
              else if (performance.now() - start > 5000) done(-1);
              else requestAnimationFrame(look);
            };
            requestAnimationFrame(look);
        """, "raw-0-135", 12000 if i % 2 == 0 else 16384))
        time.sleep(1.2)  # the needle at rest again
    if min(took) < 0:
        fail("a change never showed")
    took.sort()
    print(f"change to first frame: median {took[len(took) // 2]:.1f} ms, "
          f"max {took[-1]:.1f} ms over {len(took)} changes")


def measure(driver, seconds):
    """Frames a second while both gauges' needles swing, and latency from change to frame."""
    latencies = []
    end = time.time() + seconds
    value = 600
    while time.time() < end:
        value = 3400 if value == 600 else 600
        set_input(driver, "show-0-135", value)
        set_input(driver, "show-1-152", 38 if value == 3400 else 6)
        time.sleep(1.5)
        latency = driver.find_element(By.ID, "canvas-0").get_attribute("data-latency-ms")
        if latency:
            latencies.append(float(latency))
    fps = driver.find_element(By.TAG_NAME, "body").get_attribute("data-fps")
    latencies.sort()
    print(f"frames a second: {fps}")
    if latencies:
        print(f"change to first frame: median {latencies[len(latencies) // 2]:.1f} ms, "
              f"max {latencies[-1]:.1f} ms over {len(latencies)} changes")


if __name__ == "__main__":
    main()
