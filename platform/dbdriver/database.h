#ifndef QUV_DATABASE_H
#define QUV_DATABASE_H

#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

// Opening and closing connections from connection URLs.
//
// URL form (one form for every kind, components percent-encoded):
//   sqlite:///absolute/path/file.db[?ConnectOptions=...]
//   postgresql://user:password@host[:port]/dbname[?ConnectOptions=...]
// ConnectOptions holds "key=value" items separated by ';'. The items "timeout" (seconds) and
// "application_name" are the layer's own and are turned into the dialect's options; every other
// item goes to the Qt driver as it stands.
//
// A QSqlDatabase belongs to the thread that opened it, so connection names are made per thread:
// the name given to open (or a fresh one when none is given) with the opening thread appended.
class Database
{
public:
    // Opens a connection under a fresh name. Even on failure the returned handle is registered
    // and should be given to close.
    static QSqlDatabase open(const QString &url, bool *ok = nullptr);
    // Opens under the given name for this thread; an earlier connection of that name and thread
    // is closed first.
    static QSqlDatabase open(const QString &url, const QString &connectionName, bool *ok = nullptr);
    // Text of the last failure of open on this thread; never holds the password.
    static QString lastError();
    // The URL with its password (and any password connect option or query item) replaced by "*****".
    static QString urlHidePassword(const QString &url);
    // Closes the connection, forgets it and leaves db invalid.
    static void close(QSqlDatabase &db);
    // Qt SQL driver name of a type name ("postgresql" -> "QPSQL", the ODBC kinds "access",
    // "test", "msql", "msqlfstr" -> "QODBC"); empty when unknown.
    static QString qtDbType(const QString &type);
    // Splits "key=value;..." into the items for the Qt driver and the layer's own items
    // ("timeout", "application_name", keys in lower case).
    static void parseConnectOptionsUrl(const QString &text, QMap<QString, QString> &driverOptions,
                                       QMap<QString, QString> &layerOptions);
    // The connect-option text held by the (percent-encoded) value of a "ConnectOptions" item.
    static QString connectOptionsUrlToString(const QString &value);
    // The Qt connection name that open gives to a name on the calling thread.
    static QString threadConnectionName(const QString &name);
    // The query's error. A statement that never prepared (a table missing on a database that
    // someone else made, say) fails its run with a count of bound values that does not fit; the
    // preparing's own error ("no such table: ...") names the cause and is given instead.
    static QSqlError queryError(const QSqlQuery &query);
};

#endif
