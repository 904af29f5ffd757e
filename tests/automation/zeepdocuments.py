#!/usr/bin/env python3
"""An independent SOAP client for one document's life: loads the WSDL the script server serves
and, with the credentials given ("user:password"), inserts a document with content values and an
attachment, one with only a PDF (the file named), updates the first, reads it back, queries it by
its external id and deletes it. Prints one JSON line per call."""
import json
import sys

import requests
import zeep
from zeep.helpers import serialize_object
from zeep.transports import Transport

wsdl, address, credential, pdf_file = sys.argv[1:5]
session = requests.Session()
session.auth = tuple(credential.split(":", 1))
client = zeep.Client(wsdl, transport=Transport(session=session))
binding = next(iter(client.wsdl.bindings))
service = client.create_service(binding, address)


def result(answer):
    return {"Status": answer.Status, "Error": answer.Error, "Id": answer.Id}


def say(value):
    print(json.dumps(value, default=str), flush=True)


inserted = service.Insert(Document={"FormName": "F1", "ExternId": "Z-1", "Data": {"Amount": 5},
                                    "Attachments": {"Attachment": [{"Filename": "note.txt", "Data": b"hi\x00there"}]},
                                    "Access": {"item": ["wsuser"]}})
say(result(inserted))
with open(pdf_file, "rb") as f:
    say(result(service.Insert(Document={"Pdf": f.read()})))
say(result(service.Update(Document={"Id": inserted.Id, "ExternId": "Z-2", "Data": {"Amount": 7}})))
got = serialize_object(service.Get(Id=inserted.Id, ReturnAttachments=True))
document = got
say({"ExternId": document["ExternId"], "Amount": str(document["Data"]["Amount"]),
     "Attachments": [[a["Filename"], a["Data"].hex()] for a in document["Attachments"]["Attachment"]]})
found = serialize_object(service.Query(CriteriaList={"Criteria": [{"Field": "ExternId", "Relation": "Equal",
                                                                     "Value": "Z-2"}]}))
say(found)
say(result(service.Delete(Id=inserted.Id)))
say({"Document": serialize_object(service.Get(Id=inserted.Id))})
