# The web API of a running gateway as integrators meet it: its documents read with http.client,
# ElementTree and json, calls on one kept connection, and a WebSocket of the websockets package.
# usage: webapiclient.py PORT SUBPROTOCOL; prints what it saw as one JSON object.
import asyncio
import hashlib
import http.client
import json
import sys
import xml.etree.ElementTree as ET
import zlib

import websockets

port = int(sys.argv[1])
protocol = sys.argv[2]
WSDL = "{http://schemas.xmlsoap.org/wsdl/}"
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
out = {}


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def request(method, path, headers=None, body=None):
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    return r, r.read()


r, plain = request("GET", "/api?wsdl")
root = ET.fromstring(plain)
out["wsdl"] = {"status": r.status, "type": r.getheader("Content-Type"), "etag": r.getheader("ETag"), "sha1": sha1(plain),
               "location": r.getheader("Content-Location"), "tns": root.get("targetNamespace"),
               "operations": [o.get("name") for o in root.find(WSDL + "portType").findall(WSDL + "operation")],
               "faults": sorted({f.get("name") for f in root.iter(WSDL + "fault")})}
r, packed = request("GET", "/api?wsdl", {"Accept-Encoding": "gzip, deflate"})
out["deflated"] = {"status": r.status, "encoding": r.getheader("Content-Encoding"), "etag": r.getheader("ETag"),
                   "sha1": sha1(packed), "same": zlib.decompress(packed) == plain}
r, body = request("GET", "/api?wsdl", {"Accept-Encoding": "gzip, deflate", "If-None-Match": out["deflated"]["etag"]})
out["notModified"] = {"status": r.status, "length": len(body)}
r, body = request("GET", "/api/openapi.json")
out["openapi"] = {"status": r.status, "type": r.getheader("Content-Type"), "paths": sorted(json.loads(body)["paths"])}
r, body = request("GET", "/api/nothing")
out["other"] = r.status

r, body = request("POST", "/api?method=Login", {"Content-Type": "application/json"}, b'{"username": "u", "password": "p"}')
login = json.loads(body)
out["login"] = {"status": r.status, "answer": login}
r, body = request("POST", "/api?method=Logout&sessionId=" + login["sessionId"], {"Content-Type": "text/plain; charset=utf-8"})
out["next"] = json.loads(body)
r, body = request("POST", "/api?method=Logout", {"Content-Type": "application/json"})
out["fault"] = {"status": r.status, "cors": r.getheader("Access-Control-Allow-Origin"),
                "text": ET.fromstring(body).find(".//faultstring").text}


async def socket():
    async with websockets.connect("ws://127.0.0.1:%d/api" % port, subprotocols=[protocol]) as ws:
        call = json.dumps({"id": 1, "service": protocol, "method": "Login", "params": {"sessionId": ""}})
        await ws.send(call)
        await ws.send("after the login")
        frames = [await asyncio.wait_for(ws.recv(), 15) for _ in range(4)]
        return {"subprotocol": ws.subprotocol, "frames": frames[2:], "call": call}

out["websocket"] = asyncio.run(socket())
print(json.dumps(out))
