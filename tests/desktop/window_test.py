#!/usr/bin/env python3
"""The main window under a real X server: pages over qv://app/, the page
bridge, page events, native alert boxes, the close policy and a screenshot.
Usage: window_test.py WINDOW_TEST_APP WORK_FOLDER (run by run_window_tests.sh)."""
import http.server
import json
import os
import stat
import subprocess
import threading
import time

from window_driver import Window, check, finish, new_boxes, poll, press, visible_windows, wait_loaded, work


w = Window()
wait_loaded(w)
state = w.state()
check("page loaded over qv://app/ in a shown, decorated, ephemeral window",
      state == "visible 1 decorated 1 ephemeral 1 uri qv://app/", state)
kind, value = w.eval("return [getComputedStyle(document.body).backgroundColor, location.origin]")
check("a stylesheet of the scheme applies and the origin is qv://app",
      value == ["rgb(42, 111, 151)", "qv://app"], value)
value = poll(lambda: w.eval("return document.getElementById('__qv_startup_loading__') === null")[1])
check("the loading spinner is gone after the load", value is True, value)

kind, value = w.eval("return await qv.app.version()")
check("a bridge call reaches the command with the frame's address",
      value == {"name": "app_version", "args": {}, "label": "main", "url": "qv://app/"}, value)
kind, value = w.eval("return await qv.call('add', 1, undefined, 2)")
check("qv.call sends name and args", value["name"] == "qv_call" and value["args"] == {"name": "add", "args": [1, None, 2]},
      value)
kind, value = w.eval("return await qv.window.set_size(5)")
check("an undefined argument sends no key", value["args"] == {"width": 5}, value)
kind, value = w.eval("return await qv.credential.delete('c1')")
check("snake_case parameters become camelCase keys", value["args"] == {"credentialId": "c1"}, value)
kind, value = w.eval("try { await qv.clipboard.clear(); return 'resolved'; } catch (e) { return e; }")
check("a failure rejects with its text", value == "refused clipboard_clear", value)
text = 'a "quote", a \\ and </script>\n\ttabbed \u00e9 \u2713 \U0001f600 \u0001'
kind, value = w.eval("try { await qv.clipboard.write_text(%s); return 'resolved'; } catch (e) { return e; }"
                     % json.dumps(text))
check("a failure's text reaches the page unchanged", value == text, repr(value))
# Immediate commands (answered on the main thread) mixed with the worker's.
kind, value = w.eval("""let replies = 0;
  const count = () => replies++;
  addEventListener('qv:reply', count);
  const r = await Promise.all(Array.from({length: 200},
    (_, i) => i % 2 ? qv.app.info('p' + i) : i % 4 ? qv.app.platform() : qv.app.engine_version()));
  await new Promise((resolve) => setTimeout(resolve, 200));
  removeEventListener('qv:reply', count);
  return [replies, r.every((x, i) => i % 2 ? x.args.path === 'p' + i && x.name === 'app_info'
    : x.name === (i % 4 ? 'app_platform' : 'app_engine_version') && x.url === 'qv://app/' && x.label === 'main')]""")
check("200 calls at once, immediate and not, each answered once", value == [200, True], value)
kind, value = w.eval("try { qv.events.on_backend(5); return 'no throw'; } catch (e) { return e.message; }")
check("a callback that is not a function throws", value == "Event callback must be a function", value)

kind, value = w.eval("""return await new Promise((resolve) => {
  addEventListener('message', (e) => resolve(String(e.data)), {once: true});
  const f = document.createElement('iframe');
  f.src = 'data:text/html,<script>parent.postMessage(JSON.stringify([typeof window.qv,' +
          ' !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv)]), "*")</' + 'script>';
  document.body.appendChild(f);
  setTimeout(() => resolve('no answer'), 5000);
})""")
check("a frame of another origin finds no bridge", value == '["undefined",false]', value)

w.eval("window.got = []; addEventListener('qv://test/ping', (e) => got.push(e.detail)); return true")
w.send('event qv://test/ping {"n":1}')
w.expect("sent")
kind, value = poll(lambda: w.eval("return got.length ? got : null")[1] and w.eval("return got"))
check("a page event sent from another thread arrives once", value == [{"n": 1}], value)

before = visible_windows("QV Window Test")
w.send("eval " + json.dumps("alert('Hello from the page'); return 'after alert'"))
boxes = new_boxes(before)
check("alert opens a native box beside the window", len(before) == 1 and len(boxes) == 1, f"{before} {boxes}")
for box in boxes:
    press(box, "Return")
kind, value = w.expect_any(("ok ", "err "))
check("the page goes on once the box is answered", value == "after alert", value)
w.send("eval " + json.dumps("return confirm('Go on?')"))
boxes = new_boxes(before)
for box in boxes:
    press(box, "Escape")
kind, value = w.expect_any(("ok ", "err "))
check("confirm asks in a native box and Escape answers false", len(boxes) == 1 and value is False, f"{boxes} {value}")

# A page of another origin, on loopback: its response is dropped.
class Elsewhere(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<p>another site</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


elsewhere = http.server.HTTPServer(("127.0.0.1", 0), Elsewhere)
threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{elsewhere.server_address[1]}/elsewhere"
w.eval(f"location.href = '{url}'; return true")


def external_address():
    w.send("external")
    return w.expect("external")


external = poll(external_address)
kind, value = w.eval("return [location.href, !!window.pageScriptRan]")
check("a navigation to another origin goes to the system's handler",
      external == url and value == ["qv://app/", True], f"{external} / {value}")

# Streamed requests and managed processes from the page: their events in order.
class Streams(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    aborted = threading.Event()

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def do_GET(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            if self.path == "/chunks":
                for part in (b"one", b"two", b"three"):
                    self.chunk(part)
                    time.sleep(0.2)
                self.wfile.write(b"0\r\n\r\n")
                return
            for _ in range(300):  # /slow: until the client goes away
                self.chunk(b"x")
                time.sleep(0.1)
        except OSError:
            Streams.aborted.set()

    def log_message(self, *args):
        pass


streams = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Streams)
streams.daemon_threads = True
threading.Thread(target=streams.serve_forever, daemon=True).start()
base = f"http://127.0.0.1:{streams.server_address[1]}"
w.eval("window.streamed = []; return (await qv.http.stream({url: '%s/chunks', method: 'GET'},"
       " (p) => streamed.push(p))).request_id" % base)
value = poll(lambda: w.eval("return streamed.some((p) => p.kind === 'done') &&"
                            " streamed.map((p) => [p.sequence, p.kind, p.data])")[1])
check("a streamed request's events reach the page in order",
      value == [[1, "start", ""], [2, "headers", ""], [3, "chunk", "one"], [4, "chunk", "two"],
                [5, "chunk", "three"], [6, "done", "onetwothree"]], value)
kind, value = w.eval("""window.ws = (await qv.workspace.open(%s)).workspace_id;
  window.pev = []; qv.process.on_event((p) => pev.push(p));
  return (await qv.process.start({task_id: 't', program: 'sh', args: ['-c', 'echo hi; exit 4'],
                                  workspace_id: ws})).id""" % json.dumps(work))
process_id = value
# Output is read on threads of its own, so it may come after "exit".
value = poll(lambda: w.eval("return pev.some((p) => p.kind === 'exit') && pev.some((p) => p.kind === 'stdout') &&"
                            " pev.filter((p) => p.process_id === %s).map((p) => [p.kind, p.data])"
                            % json.dumps(process_id))[1])
check("a managed process's events reach the page",
      value and value[0] == ["start", ""] and sorted(value[1:]) == [["exit", ""], ["stdout", "hi\n"]], value)
kind, value = w.eval("""const p = await qv.process.start({task_id: 'long', program: 'sleep', args: ['30'],
                                                      workspace_id: ws});
  window.slow = []; await qv.http.stream({url: '%s/slow', method: 'GET'}, (e) => slow.push(e));
  return p.pid""" % base)
running_pid = value
poll(lambda: w.eval("return slow.length >= 3")[1])

w.send(f"snapshot {work}/shot.png")
colours = int(w.expect("snapshot "))
check("the screenshot is not blank", colours >= 2, f"{colours} colours")

w.send("policy hide")
w.expect("policy")
w.send("close")
state = w.expect("state ")
check("close mode hide hides the window", state.startswith("visible 0"), state)
w.eval("window.closes = 0; addEventListener('qv://window/close_requested', (e) => closes++); return true")
w.send("policy intercept")
w.expect("policy")
w.send("close")
state = w.expect("state ")
value = poll(lambda: w.eval("return closes")[1])
check("an intercepted close only tells the page", value == 1 and not state.startswith("gone"), f"{value} / {state}")
w.send("policy allow-next")
w.expect("policy")
w.send("close")
w.expect("closed")
check("the allowed next close closes the window", w.proc.wait(timeout=20) == 0)
check("quitting stops the running process and cancels the stream",
      not os.path.exists(f"/proc/{running_pid}") and Streams.aborted.wait(10), f"pid {running_pid}")

# A transparent window without title bar keeps its profile in a folder of its own.
elsewhere_origin = f"http://127.0.0.1:{elsewhere.server_address[1]}"
w = Window("--frameless", elsewhere_origin)
wait_loaded(w)
state = w.state()
check("a frameless transparent window is shown undecorated, with a profile on disk",
      state == "visible 1 decorated 0 ephemeral 0 uri qv://app/", state)
profile = os.path.join(work, "data", "dev.qv.app", "profiles", "com.example.frameless")
mode = stat.S_IMODE(os.stat(profile).st_mode) if os.path.isdir(profile) else None
check("the profile folder is the owner's only", mode == 0o700, oct(mode or 0))
kind, value = w.eval("return document.getElementById('__qv_startup_loading__') === null")
check("a transparent window has no loading spinner", value is True, value)
w.eval(f"location.href = '{elsewhere_origin}/kept'; return true")
poll(lambda: w.eval("return location.href")[1] == elsewhere_origin + "/kept")
kind, value = w.eval("""const refusal = (p) => p.then(() => 'answered', (e) => e);
  return [await refusal(qv.app.engine_version()), await refusal(qv.app.info('x'))]""")
check("a page the access check refuses gets its text, immediate command or not",
      value == ["Command app_engine_version not allowed by ACL", "Command app_info not allowed by ACL"], value)
w.proc.stdin.close()
check("the program ends when its input does", w.proc.wait(timeout=20) == 0)

finish()
