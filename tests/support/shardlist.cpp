/*
 * Turns a list of shards into the text of a connection list: a count line, then a block of "key =
 * value" lines per shard, numbered by its position. Each URL is taken apart into separate keys.
 */
#include "shardlist.h"

#include <QStringList>
#include <QUrl>

namespace QuvTest {

namespace {

// One connection of a connection list; the first row has no number after its keys.
QStringList connectionLines(const ShardEntry &shard, int row)
{
    const QString n = row == 0 ? QString() : QString::number(row);
    const QUrl u(shard.url);
    QStringList lines;
    lines << QStringLiteral("connectionId%1 = %2").arg(n, shard.id)
          << QStringLiteral("connectionName%1 = shard %2").arg(n, shard.id)
          << QStringLiteral("dbType%1 = %2").arg(n, u.scheme());
    if (u.scheme() == QLatin1String("sqlite")) {
        lines << QStringLiteral("dbName%1 = %2").arg(n, u.path(QUrl::FullyDecoded));
    } else {
        // The path of a server URL starts with a slash that is no part of the database name:
        // "/shop" becomes "shop". The two-argument arg() fills both places in one pass, so a "%2"
        // inside a password stays as written.
        lines << QStringLiteral("host%1 = %2").arg(n, u.host()) << QStringLiteral("port%1 = %2").arg(n).arg(u.port())
              << QStringLiteral("dbName%1 = %2").arg(n, u.path(QUrl::FullyDecoded).mid(1))
              << QStringLiteral("username%1 = %2").arg(n, u.userName(QUrl::FullyDecoded))
              << QStringLiteral("password%1 = %2").arg(n, u.password(QUrl::FullyDecoded));
    }
    if (shard.status >= 0)
        lines << QStringLiteral("connectionStatus%1 = %2").arg(n).arg(shard.status);
    return lines;
}

} // namespace

QByteArray shardListSetting(const QList<ShardEntry> &shards)
{
    QStringList lines{QStringLiteral("companiesCount = %1").arg(shards.size())};
    for (int i = 0; i < shards.size(); ++i)
        lines << connectionLines(shards.at(i), i);
    return lines.join(QLatin1Char('\n')).toUtf8();
}

} // namespace QuvTest
