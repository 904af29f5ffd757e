#!/usr/bin/env python3
"""An independent SOAP client: loads the WSDL the script server serves, then calls Query once
per credential given ("user:password", or "-" for none) and prints one JSON line per call."""
import json
import sys

import requests
import zeep
from zeep.transports import Transport

wsdl, address = sys.argv[1], sys.argv[2]
session = requests.Session()
client = zeep.Client(wsdl, transport=Transport(session=session))
binding = next(iter(client.wsdl.bindings))
service = client.create_service(binding, address)
for credential in sys.argv[3:]:
    session.auth = None if credential == "-" else tuple(credential.split(":", 1))
    result = service.Query(CriteriaList={"Criteria": [{"Field": "Amount", "Relation": "Equal", "Value": "5"}]},
                           OrderByList={"OrderBy": [{"Field": "Id", "Order": "Ascending"}]}, Limit=3)
    print(json.dumps({"Status": result.Status, "Error": result.Error}), flush=True)
