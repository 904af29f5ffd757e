#!/usr/bin/env python3
"""JSON-RPC client of the gateway tests: sends the requests of a JSON list to 127.0.0.1:PORT,
each on a connection of its own and all at once (threads), and prints for each one its status,
headers, body and seconds taken as a JSON list.

A request: {"method": "POST", "path": "/", "headers": {...}, "body": "...", "after": seconds,
"client": "urllib" or "http.client"}."""
import http.client
import json
import sys
import threading
import time
import urllib.error
import urllib.request


def run(port, req, out, index):
    time.sleep(req.get("after", 0))
    start = time.monotonic()
    body = req.get("body")
    data = body.encode("utf-8") if body is not None else None
    method = req.get("method", "POST")
    headers = req.get("headers", {})
    try:
        if req.get("client") == "urllib":
            request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, req.get("path", "/")),
                                             data=data, headers=headers, method=method)
            try:
                with urllib.request.urlopen(request, timeout=30) as response:
                    status, head, payload = response.status, response.headers, response.read()
            except urllib.error.HTTPError as error:
                status, head, payload = error.code, error.headers, error.read()
        else:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            connection.request(method, req.get("path", "/"), body=data, headers=headers)
            response = connection.getresponse()
            status, head, payload = response.status, response.headers, response.read()
            connection.close()
        out[index] = {"status": status,
                      "headers": {k.lower(): v for k, v in head.items()},
                      "cookies": head.get_all("Set-Cookie") or [],
                      "body": payload.decode("utf-8", "replace"),
                      "seconds": time.monotonic() - start}
    except Exception as error:  # reported, so that the test shows what went wrong
        out[index] = {"status": 0, "error": repr(error), "seconds": time.monotonic() - start}


def main():
    port = int(sys.argv[1])
    requests = json.loads(sys.argv[2])
    out = [None] * len(requests)
    threads = [threading.Thread(target=run, args=(port, r, out, i)) for i, r in enumerate(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
