#ifndef QUV_QUVWEBDOMAIN_H
#define QUV_QUVWEBDOMAIN_H

// The product's web domain: the base of the namespaces of the services the system describes
// (the exchange web service of the automation program, the document services). Stored service
// descriptions and partners' clients carry it, so it does not change.
#define QUV_WEB_DOMAIN "http://www.quvzarn.org"

#endif
