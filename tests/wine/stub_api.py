#!/usr/bin/env python3
"""stub_api.py: a stand-in for the control API of `kestrune serve`, for
tray_check.sh. Answers GET /api/status from a state file that the check
rewrites to drive the tray through its states:

  a JSON object    answered with code 200 and that body
  a number         answered with that status code and no body (the service down)

POSTs with "X-Kestrune: 1" are answered 200 and, like every request, logged
as "METHOD PATH" lines to the log file, so the check can wait for a poll.

  stub_api.py --port 7777 --state FILE --log FILE
"""
import argparse
import http.server
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def note(self):
            with log_lock, open(args.log, "a") as f:
                f.write(self.command + " " + self.path + "\n")

        def answer(self, code, body=b""):
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.note()
            if self.path != "/api/status":
                self.answer(404)
                return
            with open(args.state, "rb") as f:
                text = f.read().strip()
            if text.startswith(b"{"):
                self.answer(200, text)
            else:
                self.answer(int(text))

        def do_POST(self):
            self.note()
            self.answer(200 if self.headers.get("X-Kestrune") == "1" else 403)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
