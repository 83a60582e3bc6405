#!/usr/bin/env python3
"""The page at the agent's address, driven in a headless chromium.

Starts the agent (with the stand-in packet-divert library beside it, so that
DNS queries come through the capture path), opens the page and checks what a
person sees: tiles and charts from /stats, the live log from the event
stream, its filters, "allow" and undo, a second page's stale write, the API
token, and that a page of another origin reads and changes nothing. Saves a
screenshot of the page beside the test's output.

PageDigTest (as root) drives the live log, "allow" and undo with real queries:
the agent with the Linux packet-divert layer (the libwindivert.so beside it),
the browser and dig in a network namespace of the test's own, dnsmasq in a
peer namespace.

Environment: QUELVANE_AGENT (the agent), QUELVANE_FAKE_DIVERT_DIR (the
stand-in library's folder), QUELVANE_BROWSER_OUTPUT (where the screenshots
go). Everything stays on loopback or in the test's namespaces; the browser
resolves no host name.
"""
import ctypes
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

PATIENCE = 20  # seconds: the upper bound of every wait that is not a goal
LIVE = 2  # seconds: an event reaches the page's log within this

AGENT = os.environ["QUELVANE_AGENT"]
FAKE_DIVERT_DIR = os.environ["QUELVANE_FAKE_DIVERT_DIR"]
OUTPUT = os.environ.get("QUELVANE_BROWSER_OUTPUT", tempfile.gettempdir())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout=PATIENCE, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)  # polling interval


def hexnum(n, width):
    return format(n, f"0{width}x")


def dns_query(name, qtype=1):
    """An IPv4 UDP DNS query from 127.0.0.1 to 198.51.100.53, in hex."""
    msg = "beef01000001000000000000"
    for label in name.split("."):
        msg += hexnum(len(label), 2) + label.encode().hex()
    msg += "00" + hexnum(qtype, 4) + "0001"
    udp = "c93a0035" + hexnum(8 + len(msg) // 2, 4) + "0000" + msg
    return "4500" + hexnum(20 + len(udp) // 2, 4) + "000040004011" + "0000" + "7f000001" + "c6336435" + udp


# The driver's address record of an outbound packet (flag byte 0x02).
OUTBOUND = "0102030405060708" "0000" "02" "00" "a5a5a5a5" "07000000" "03000000" + "c" * 208
ADS = "ads.example.org"
BLOCK_ADS = json.dumps({"mode": "block", "rules": [{"name": "ads", "dns_name": ADS, "action": "block"}]})


class Agent:
    """The agent as a child process on a free loopback port."""

    def __init__(self, mode, script=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="quelvane-page-")
        self.port = free_port()
        agent = AGENT
        full_env = dict(os.environ)
        full_env.update(env or {})
        if script is not None:
            # The agent loads the divert library from its own folder: both go
            # into the test's folder.
            agent = os.path.join(self.dir, "quelvane")
            shutil.copy(AGENT, agent)
            shutil.copy(os.path.join(FAKE_DIVERT_DIR, "libwindivert.so"), self.dir)
            with open(os.path.join(self.dir, "script"), "w") as f:
                # "{d}" in a line stands for the test's folder.
                lines = [f"log {self.dir}/log"] + [line.replace("{d}", self.dir) for line in script]
                f.write("\n".join(lines) + "\n")
            full_env["QUELVANE_FAKE_DIVERT_SCRIPT"] = os.path.join(self.dir, "script")
        # Its log goes to a file: a pipe nobody reads would stall it once full.
        self.log_file = open(os.path.join(self.dir, "agent.log"), "w")
        self.proc = subprocess.Popen([agent, f"-mode={mode}", f"-listen=127.0.0.1:{self.port}"],
                                     env=full_env, stdout=subprocess.DEVNULL, stderr=self.log_file)
        wait_for(self._ready, what="the agent to listen")
        self.base = f"http://127.0.0.1:{self.port}"

    def _ready(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read().decode()
        conn.close()
        return res.status, data, {k.lower(): v for k, v in res.getheaders()}

    def release(self, name):
        open(os.path.join(self.dir, name), "w").close()

    def stub_log(self):
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def held_at(self, name):
        return f"wait-file {self.dir}/{name}" in self.stub_log()

    def log(self):
        with open(os.path.join(self.dir, "agent.log")) as f:
            return f.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=PATIENCE)
        self.log_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,2400",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-first-run", "--disable-default-apps", "--disable-domain-reliability",
                # No host name resolves: nothing leaves the machine.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class PageDriving(unittest.TestCase):
    """A browser and the agents a test starts; what a test reads off the page."""

    def setUp(self):
        self.driver = browser()
        self.agents = []

    def tearDown(self):
        self.driver.quit()
        for agent in self.agents:
            agent.close()

    def start(self, *args, **kwargs):
        agent = Agent(*args, **kwargs)
        self.agents.append(agent)
        return agent

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def log_rows(self):
        """The live log's rows as lists of cell texts, newest first."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#log tbody tr')].map(r => [...r.cells].map(c => c.textContent))")

    def wait_page(self, cond, timeout=PATIENCE, what="the page"):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(lambda d: cond())
        except TimeoutException:
            raise AssertionError(f"timed out waiting for {what}") from None

    def click_allow_in_log(self, name):
        self.driver.execute_script(
            "[...document.querySelectorAll('#log tbody tr')].find(r => r.cells[2].textContent === arguments[0]"
            " && r.querySelector('button.allow')).querySelector('button.allow').click()", name)


class PageTest(PageDriving):
    """The page against agents with the stand-in divert library, or none."""

    def test_live_page_allow_undo_and_a_stale_write(self):
        query = dns_query(ADS)
        agent = self.start("block", script=["addr " + OUTBOUND, "wait-file {d}/first", "packet " + query,
                                            "wait-file {d}/allowed", "packet " + query,
                                            "wait-file {d}/undone", "packet " + query, "wait-file {d}/never"])
        status, blocking_policy, _ = agent.request("POST", "/policy", BLOCK_ADS)
        self.assertEqual(status, 200)

        d = self.driver
        d.get(agent.base + "/")
        self.wait_page(lambda: self.text("tile-run-mode") == "block", what="the tiles")
        self.assertEqual(self.text("tile-policy-mode"), "block")
        self.assertTrue(self.text("tile-capture").startswith("on"), self.text("tile-capture"))

        # Events reach the log within LIVE seconds: from /mock-event and from
        # the capture path.
        for _ in range(3):
            agent.request("POST", "/mock-event")
        agent.release("first")
        start = time.monotonic()
        self.wait_page(lambda: any(r[2] == ADS and r[4] == "block" for r in self.log_rows()), timeout=LIVE,
                       what="the blocked query in the log")
        self.wait_page(lambda: sum(r[2] == "8.8.8.8" for r in self.log_rows()) >= 3, timeout=LIVE,
                       what="the mock events in the log")
        print(f"events shown {time.monotonic() - start:.2f} s after they were made")
        row = next(r for r in self.log_rows() if r[2] == ADS)
        self.assertEqual((row[3], row[5]), ("A", "ads"))

        # The filters narrow the log, and clearing them brings it back.
        all_rows = len(self.log_rows())
        d.find_element(By.ID, "filter-blocked").click()
        self.assertTrue(all(r[4] == "block" for r in self.log_rows()))
        self.assertEqual(len(self.log_rows()), 1)
        d.find_element(By.ID, "filter-blocked").click()
        d.find_element(By.ID, "filter-name").send_keys("8.8")
        self.assertEqual(len(self.log_rows()), 3)
        d.find_element(By.ID, "filter-name").clear()
        d.find_element(By.ID, "filter-program").send_keys("no-such-program")
        self.assertEqual(len(self.log_rows()), 0)
        d.find_element(By.ID, "filter-program").clear()
        self.wait_page(lambda: len(self.log_rows()) == all_rows, what="the filters cleared")

        # The charts and top lists fill at the next refresh.
        self.wait_page(lambda: ADS in self.text("top-blocked"), what="the top blocked names")
        self.assertIn("ads", self.text("top-rules"))
        self.assertEqual(d.find_element(By.ID, "chart-hour").get_attribute("data-total"), "4")
        self.assertIn("1 blocked", d.find_element(By.ID, "chart-day").get_attribute("aria-label"))
        self.assertEqual(self.text("tile-queries"), "4 queries")
        os.makedirs(OUTPUT, exist_ok=True)
        d.save_screenshot(os.path.join(OUTPUT, "page.png"))

        # "Allow" puts an allow rule first; the next query passes.
        self.click_allow_in_log(ADS)
        self.wait_page(lambda: "Allowed " + ADS in self.text("change-text"), what="the change shown")
        _, policy, _ = agent.request("GET", "/policy")
        rules = json.loads(policy)["rules"]
        self.assertEqual(rules[0], {"action": "allow", "dns_name": ADS, "name": "allowed from the page"})
        self.assertEqual(rules[1:], json.loads(blocking_policy)["rules"])
        agent.release("allowed")
        wait_for(lambda: agent.held_at("undone"), what="the second query handled")
        self.assertEqual([l for l in agent.stub_log() if l.startswith("send ")][-1], f"send {query} addr=ok")

        # Undo puts the policy back as it was; the next query is blocked again
        # (answered: the agent's answer, not the query, goes out).
        d.find_element(By.ID, "change-undo").click()
        self.wait_page(lambda: self.text("change-text").startswith("Undone"), what="the undo")
        self.assertEqual(agent.request("GET", "/policy")[1], blocking_policy)
        agent.release("undone")
        wait_for(lambda: agent.held_at("never"), what="the third query handled")
        sends = [l for l in agent.stub_log() if l.startswith("send ")]
        self.assertEqual(sum(l == f"send {query} addr=ok" for l in sends), 1, sends)
        self.assertEqual(len(sends), 3, sends)  # two answers and the passed query

        # A second page writes after this one read: this page's undo names
        # the policy it wrote, finds another, says so and changes nothing.
        self.click_allow_in_log(ADS)
        self.wait_page(lambda: "Allowed " + ADS in self.text("change-text"), what="the second allow")
        first = d.current_window_handle
        d.switch_to.new_window("window")
        d.get(agent.base + "/")
        self.wait_page(lambda: any(r[2] == ADS and r[4] == "block" for r in self.log_rows()),
                       what="the second page's log")
        self.click_allow_in_log(ADS)
        self.wait_page(lambda: "Allowed " + ADS in self.text("change-text"), what="the second page's write")
        _, theirs, _ = agent.request("GET", "/policy")
        d.switch_to.window(first)
        d.find_element(By.ID, "change-undo").click()
        self.wait_page(lambda: "changed elsewhere" in self.text("change-text"), what="the stale write refused")
        self.assertEqual(agent.request("GET", "/policy")[1], theirs)

    @unittest.skipIf(os.environ.get("QUELVANE_INSTRUMENTED") == "1",
                     "a sanitizer build's agent cannot make 2,000 events a second")
    def test_keeps_up_with_2000_events_a_second(self):
        agent = self.start("mock")
        d = self.driver
        d.get(agent.base + "/")
        self.wait_page(lambda: self.text("connection") == "Live", what="the stream")
        rate, seconds = 2000, 4
        made, flood_seconds = 0, 0

        def flood():
            # Requests pipelined on one connection, a batch every 10 ms, paced
            # to `rate` a second.
            nonlocal made, flood_seconds
            request = b"POST /mock-event HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
            with socket.create_connection(("127.0.0.1", agent.port), timeout=PATIENCE) as conn:
                begin = time.monotonic()
                while time.monotonic() - begin < seconds:
                    due = int((time.monotonic() - begin) * rate) + 1
                    batch = due - made
                    if batch > 0:
                        conn.sendall(request * batch)
                        answered, data = 0, b""
                        while answered < batch:
                            data += conn.recv(65536)
                            answered = data.count(b"HTTP/1.1 200")
                        made += batch
                    time.sleep(0.01)  # the pace: a batch every 10 ms
                flood_seconds = time.monotonic() - begin

        thread = threading.Thread(target=flood)
        thread.start()
        lags = []
        while thread.is_alive():
            # How far the page's newest drawn event is behind the agent's,
            # and how many rows it holds, read in one cheap call.
            newest = made
            drawn, rows = d.execute_script(
                "return [Number(document.body.dataset.drawnSeq || 0),"
                " document.querySelectorAll('#log tbody tr').length]")
            lags.append(newest - drawn)
            self.assertLessEqual(rows, 1000)
        thread.join()
        print(f"made {made} events in {flood_seconds:.1f} s ({made / flood_seconds:.0f}/s); page behind by at "
              f"most {max(lags)} events, {sorted(lags)[len(lags) // 2]} at the median")
        self.assertGreaterEqual(made / flood_seconds, rate * 0.9, "the test could not make events fast enough")
        # Caught up within LIVE seconds of the last event, holding 1000 rows.
        self.wait_page(lambda: d.find_element(By.TAG_NAME, "body").get_attribute("data-drawn-seq") == str(made),
                       timeout=LIVE, what="the page to catch up")
        self.assertEqual(len(self.log_rows()), 1000)
        # Never more than a second's events behind while they came.
        self.assertLessEqual(max(lags), rate)

    def test_token_asked_once_and_a_wrong_one_refused(self):
        agent = self.start("mock", env={"QUELVANE_API_TOKEN": "s3cret-page-token"})
        d = self.driver
        d.get(agent.base + "/")
        self.wait_page(lambda: d.find_element(By.ID, "token-panel").is_displayed(), what="the token prompt")
        d.find_element(By.ID, "token-input").send_keys("wrong\n")
        self.wait_page(lambda: "refused" in self.text("token-message"), what="the wrong token refused")
        self.assertEqual(self.text("tile-run-mode"), "–")
        d.find_element(By.ID, "token-input").send_keys("s3cret-page-token\n")
        self.wait_page(lambda: self.text("tile-run-mode") == "mock", what="the tiles with the token")
        self.wait_page(lambda: self.text("connection") == "Live", what="the stream with the token")
        agent.request("POST", "/mock-event", headers={"Authorization": "Bearer s3cret-page-token"})
        self.wait_page(lambda: len(self.log_rows()) == 1, timeout=LIVE, what="the event in the log")
        # Kept for the tab only, never as a cookie.
        self.assertEqual(d.get_cookies(), [])
        self.assertEqual(d.execute_script("return localStorage.length"), 0)
        self.assertEqual(d.execute_script("return sessionStorage.getItem('quelvane-token')"), "s3cret-page-token")

    def test_a_page_of_another_origin_reads_and_changes_nothing(self):
        agent = self.start("mock")
        status, before, _ = agent.request("GET", "/policy")
        evil_port = free_port()
        target = agent.base
        evil_page = f"""<!DOCTYPE html><title>evil</title><script>
(async () => {{
  const results = [];
  for (const [method, path, body, mode] of [
      ['GET', '/stats', null, 'cors'], ['GET', '/policy', null, 'cors'],
      ['POST', '/policy', '{{"mode":"disabled"}}', 'no-cors'], ['POST', '/mock-event', null, 'no-cors'],
      ['GET', '/', null, 'cors']]) {{
    try {{
      const r = await fetch('{target}' + path, {{method, body, mode}});
      results.push(path + ':' + r.type + ':' + (r.type === 'opaque' ? '' : await r.text()));
    }} catch (e) {{ results.push(path + ':refused'); }}
  }}
  document.title = 'done ' + JSON.stringify(results);
}})();
</script>"""

        class Evil(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = evil_page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", evil_port), Evil)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            self.driver.get(f"http://127.0.0.1:{evil_port}/")
            self.wait_page(lambda: self.driver.title.startswith("done"), what="the other page's attempts")
            results = json.loads(self.driver.title[5:])
        finally:
            server.shutdown()
            server.server_close()
        print("another origin's attempts:", results)
        self.assertEqual(len(results), 5)
        for r in results:
            self.assertIn(r.split(":")[1], ("refused", "opaque"), r)  # nothing readable
        self.assertEqual(agent.request("GET", "/policy")[1], before)
        _, stats, _ = agent.request("GET", "/stats")
        self.assertEqual(json.loads(stats)["tiles"]["queries_total"], 0)


# The namespaces of the test with real dig: this process's own (the host,
# where the agent, the browser and dig run) and a peer joined to it by a
# veth pair, where dnsmasq answers every name under example.org. All
# addresses are documentation ones, with no route out.
HOST_V4, PEER_V4, SERVER_ANSWER = "192.0.2.1", "192.0.2.2", "192.0.2.80"
CLONE_NEWNET = 0x40000000
NETNS_TOOLS = ("ip", "dig", "dnsmasq", "nft")


def dig_replies(*names):
    """One try of real dig at the peer's server for each name (type A):
    ({name: (status, [addresses answered])} for the names answered, dig's
    output)."""
    run = subprocess.run(["dig", "@" + PEER_V4, "+tries=1", "+time=2", *names], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=PATIENCE)
    found = {}
    for reply in run.stdout.split("->>HEADER<<-")[1:]:
        status = re.search(r"status: ([A-Z]+)", reply)
        question = re.search(r"^;(\S+)\.\s+IN\s+A$", reply, re.M)
        if status and question:
            name = question[1]
            found[name] = (status[1], re.findall(rf"^{re.escape(name)}\.\s+\d+\s+IN\s+A\s+(\S+)$", reply, re.M))
    return found, run.stdout


def dig(*names):
    """As dig_replies, each name answered."""
    found, output = dig_replies(*names)
    missing = [n for n in names if n not in found]
    if missing:
        raise AssertionError(f"dig gave no answer for {missing}: {output}")
    return found


def run_command(*argv):
    run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=PATIENCE)
    if run.returncode != 0:
        raise AssertionError(f"{' '.join(argv)}: {run.stdout}")


class PageDigTest(PageDriving):
    """The page against the agent with the Linux packet-divert layer in
    block mode, DNS queries made by real dig: needs root, like the tests in
    tests/netns."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) to create network namespaces")
        missing = [tool for tool in NETNS_TOOLS if shutil.which(tool) is None]
        if missing:
            self.skipTest(f"needs {', '.join(missing)} (scripts/setup installs them)")
        self.enter_fresh_namespace()
        self.make_peer()
        super().setUp()

    def enter_fresh_namespace(self):
        # Only this (the main) thread moves; the processes it starts from
        # here on (agent, chromedriver and chromium, dig) start in the new
        # namespace. Cleanups move the thread back, so that the namespace
        # goes once they have all ended.
        libc = ctypes.CDLL(None, use_errno=True)
        home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        self.addCleanup(os.close, home)
        if libc.unshare(CLONE_NEWNET) != 0:
            self.skipTest(f"cannot create a network namespace: {os.strerror(ctypes.get_errno())}")

        def leave():
            if libc.setns(home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "cannot go back to the test's own network namespace")

        self.addCleanup(leave)
        run_command("ip", "link", "set", "lo", "up")

    def make_peer(self):
        self.peer = f"qvb-{os.getpid()}"
        run_command("ip", "netns", "add", self.peer)
        # Deleting the namespace deletes the veth pair with it.
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", self.peer], timeout=PATIENCE)
        for step in (["link", "add", "qvh0", "type", "veth", "peer", "name", "qvp0", "netns", self.peer],
                     ["addr", "add", HOST_V4 + "/24", "dev", "qvh0"], ["link", "set", "qvh0", "up"],
                     ["-n", self.peer, "link", "set", "lo", "up"],
                     ["-n", self.peer, "addr", "add", PEER_V4 + "/24", "dev", "qvp0"],
                     ["-n", self.peer, "link", "set", "qvp0", "up"]):
            run_command("ip", *step)
        server = subprocess.Popen(
            ["ip", "netns", "exec", self.peer, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
             "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
             "--listen-address=" + PEER_V4, "--address=/example.org/" + SERVER_ANSWER],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop_server():
            server.kill()
            server.wait(timeout=PATIENCE)

        self.addCleanup(stop_server)
        wait_for(lambda: server.poll() is None and dig_replies("up.example.org")[0].get("up.example.org"),
                 what="dnsmasq in the peer namespace to answer")

    def wait_row(self, name, verdict, count=1, timeout=PATIENCE):
        self.wait_page(lambda: sum(r[2] == name and r[4] == verdict for r in self.log_rows()) >= count,
                       timeout=timeout, what=f"{count} {verdict} row(s) of {name} in the log")

    def test_real_dig_shown_live_and_allow_and_undo_change_its_answer(self):
        # The agent's own folder holds the Linux layer's libwindivert.so.
        agent = self.start("block")
        wait_for(lambda: json.loads(agent.request("GET", "/status")[1])["capture_enabled"],
                 what="the capture to start")
        trackers = ["tracker.example.org", "metrics.example.org"]
        status, body, _ = agent.request("PUT", "/lists/trackers", "\n".join(trackers) + "\n",
                                        {"Content-Type": "text/plain"})
        self.assertEqual(status, 200, body)
        rules = json.loads(BLOCK_ADS)["rules"] + [{"name": "trackers", "dns_list": "trackers", "action": "block"}]
        status, blocking_policy, _ = agent.request("POST", "/policy", json.dumps({"mode": "block", "rules": rules}))
        self.assertEqual(status, 200, blocking_policy)

        d = self.driver
        d.get(agent.base + "/")
        self.wait_page(lambda: self.text("tile-run-mode") == "block", what="the tiles")
        self.assertTrue(self.text("tile-capture").startswith("on"), self.text("tile-capture"))
        self.wait_page(lambda: self.text("connection") == "Live", what="the stream")

        # A blocked name, asked by dig: answered NXDOMAIN by the agent, and
        # in the log within LIVE seconds of dig's start, as is an event from
        # /mock-event.
        made = time.monotonic()
        self.assertEqual(dig(ADS)[ADS], ("NXDOMAIN", []))
        agent.request("POST", "/mock-event")
        self.wait_row(ADS, "block", timeout=made + LIVE - time.monotonic())
        self.wait_page(lambda: any(r[2] == "8.8.8.8" for r in self.log_rows()),
                       timeout=made + LIVE - time.monotonic(), what="the mock event in the log")
        print(f"dig's query and the mock event shown {time.monotonic() - made:.2f} s after dig started")
        row = next(r for r in self.log_rows() if r[2] == ADS)
        self.assertEqual((row[3], row[5]), ("A", "ads"), row)

        # "Allow" on it: the next dig of the name gets the server's answer,
        # passed by the rule the page added.
        self.click_allow_in_log(ADS)
        self.wait_page(lambda: "Allowed " + ADS in self.text("change-text"), what="the change shown")
        self.assertEqual(dig(ADS)[ADS], ("NOERROR", [SERVER_ANSWER]))
        self.wait_row(ADS, "allow", timeout=LIVE)
        row = next(r for r in self.log_rows() if r[2] == ADS)
        self.assertEqual((row[4], row[5]), ("allow", "allowed from the page"), row)

        # Undo: blocked again.
        d.find_element(By.ID, "change-undo").click()
        self.wait_page(lambda: self.text("change-text").startswith("Undone"), what="the undo")
        self.assertEqual(agent.request("GET", "/policy")[1], blocking_policy)
        self.assertEqual(dig(ADS)[ADS], ("NXDOMAIN", []))
        self.wait_row(ADS, "block", count=2, timeout=LIVE)

        # More of what a host asks, for a page full of real data: names the
        # server answers, and names of the list, blocked.
        asked = ["www.example.org", "mail.example.org", "cdn.example.org", "www.example.org", "api.example.org",
                 "www.example.org", "cdn.example.org"] + trackers + ["tracker.example.org"]
        answers = dig(*asked)
        for name in asked:
            self.assertEqual(answers[name], ("NXDOMAIN", []) if name in trackers else ("NOERROR", [SERVER_ANSWER]),
                             name)
        for name in set(asked):
            self.wait_row(name, "block" if name in trackers else "allow")
        self.wait_page(lambda: "trackers" in self.text("top-lists") and "www.example.org" in self.text("top-asked"),
                       what="the top lists")
        self.assertIn(ADS, self.text("top-blocked"))
        self.assertEqual(self.text("tile-lists"), "2 names")
        print("the page's programs:", self.text("top-programs").replace("\n", " | "))
        os.makedirs(OUTPUT, exist_ok=True)
        d.save_screenshot(os.path.join(OUTPUT, "page-dig.png"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
