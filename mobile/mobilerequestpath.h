#ifndef MOBILEREQUESTPATH_H
#define MOBILEREQUESTPATH_H

#include <QSharedDataPointer>
#include <QString>
#include <QUrlQuery>

class MobileProxyServer;
class MobileRequestPathData;

// The parsed path of a gateway request: [/cgi-bin] [/connection id or company alias]
// [/shareportal] /effective path. Implicitly shared: copies are cheap and a change detaches.
class MobileRequestPath
{
public:
    MobileRequestPath();
    // path: decoded, without query; server: gives the connection ids and aliases (may be
    // null: then none); requestTarget: the raw target of the request line, whose query the
    // handlers read (the path itself when empty).
    MobileRequestPath(const QString &path, MobileProxyServer *server, const QString &requestTarget = QString());
    MobileRequestPath(const MobileRequestPath &other);
    MobileRequestPath &operator=(const MobileRequestPath &other);
    ~MobileRequestPath();

    QString originalPath() const;
    QString effectivePath() const;
    QString connectionId() const;
    bool sharePortal() const;
    bool cgi() const;
    QString requestTarget() const;

    void changeEffectivePath(const QString &path);
    void checkForIndexDefault();
    QString mimeForPath() const;
    QUrlQuery query() const;
    QString queryString() const;
    QString baseUrl() const;

    // The decoded path of a request target, without query and fragment.
    static QString decodedPath(const QString &target);
    // The one form of a decoded path that the gateway decides on: empty and "." segments
    // folded, a trailing "/" kept (it asks for a folder's index). False for a path with a ".."
    // segment or a NUL, which name no answer of the gateway.
    static bool canonicalPath(const QString &decoded, QString *canonical);
    // The request target rebuilt from a canonical path and the query of target as it came.
    static QString canonicalTarget(const QString &canonical, const QString &target);
    // The three above in one: the canonical path of target ("/..." as sent) and the target
    // rebuilt from it. A target already in that form is given back as it came, unparsed.
    // False when the path is refused.
    static bool canonicalRequestTarget(const QString &target, QString *canonical, QString *canonicalTarget);

private:
    QSharedDataPointer<MobileRequestPathData> d;
};

#endif
