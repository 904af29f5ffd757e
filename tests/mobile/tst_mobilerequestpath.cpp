/*
 * Checks how a request path is taken apart and how a raw request target is brought to canonical
 * form. The parse removes a CGI prefix, a connection id or its alias, and the share portal folder
 * in that order, and what is left is the effective path. The ids and aliases come from one gateway
 * that is set up before the first test and shared by the rest, which only read it. The canonical
 * form is tested by comparing the short way through with the full decoding.
 */
#include "mobileproxyserver.h"
#include "mobilerequestpath.h"

#include <QtTest>

class tst_MobileRequestPath : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_server.reset(new MobileProxyServer(nullptr, 15));
        m_server->setConnectionIds({QStringLiteral("main"), QStringLiteral("second")});
        // The alias maps to a connection id, so "/north/app.js" must report "second" and not the
        // name the client wrote.
        m_server->setCompanyIdAliasMapping({{QStringLiteral("north"), QStringLiteral("second")}});
    }

    void parse_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("cgi");
        QTest::addColumn<QString>("connectionId");
        QTest::addColumn<bool>("sharePortal");
        QTest::addColumn<QString>("effective");
        QTest::addColumn<QString>("afterIndexDefault");
        // The last column is the path after checkForIndexDefault(). For a portal's index page it
        // has the folder back, "/index.html" becoming "/shareportal/index.html", while another
        // portal file such as "/x.html" below stays without it.
        QTest::newRow("id and portal") << "/main/shareportal/index.html" << false << "main" << true << "/index.html"
                                       << "/shareportal/index.html";
        QTest::newRow("cgi, id, portal, root") << "/cgi-bin/main/shareportal/" << true << "main" << true << "/"
                                               << "/shareportal/index.html";
        QTest::newRow("alias") << "/north/app.js" << false << "second" << false << "/app.js" << "/app.js";
        QTest::newRow("case counts") << "/Main/app.js" << false << "" << false << "/Main/app.js" << "/Main/app.js";
        // An id counts only with a slash after it, so "/main" stays whole as an ordinary path with
        // no connection.
        QTest::newRow("no second slash") << "/main" << false << "" << false << "/main" << "/main";
        QTest::newRow("cgi alone") << "/cgi-bin" << true << "" << false << "" << "";
        QTest::newRow("cgi prefix of a longer name") << "/cgi-binx/a" << true << "" << false << "x/a" << "x/a";
        QTest::newRow("portal without id") << "/shareportal/x.html" << false << "" << true << "/x.html" << "/x.html";
        // One leading id is taken off and the rest is left alone: "/main/main/x" gives the id
        // "main" and the path "/main/x", even though that again starts with an id.
        QTest::newRow("id removed once") << "/main/main/x" << false << "main" << false << "/main/x" << "/main/x";
        QTest::newRow("doc folder") << "/doc/" << false << "" << false << "/doc/" << "/doc/index.html";
        QTest::newRow("ruletrace folder") << "/ruletrace/" << false << "" << false << "/ruletrace/" << "/ruletrace/index.html";
        QTest::newRow("root") << "/" << false << "" << false << "/" << "/index.html";
    }
    void parse()
    {
        QFETCH(QString, path);
        QFETCH(bool, cgi);
        QFETCH(QString, connectionId);
        QFETCH(bool, sharePortal);
        QFETCH(QString, effective);
        QFETCH(QString, afterIndexDefault);
        MobileRequestPath p(path, m_server.data());
        QCOMPARE(p.originalPath(), path);
        QCOMPARE(p.cgi(), cgi);
        QCOMPARE(p.connectionId(), connectionId);
        QCOMPARE(p.sharePortal(), sharePortal);
        QCOMPARE(p.effectivePath(), effective);
        QCOMPARE(p.baseUrl(), QString());
        const MobileRequestPath copy = p;
        p.checkForIndexDefault();
        QCOMPARE(p.effectivePath(), afterIndexDefault);
        // A copy never sees the change.
        QCOMPARE(copy.effectivePath(), effective);
    }

    // Targets already in canonical form skip the parse: what comes out must be what the parse
    // gives, for every character and every kind of segment.
    void canonicalRequestTarget_data()
    {
        QTest::addColumn<QString>("target");
        const char *const targets[] = {"/hello", "/", "/a/", "/a/b.html?x=1&y=/../#", "/a?x#f", "/a#f", "/a?", "/?x",
                                       "//a", "/a//b", "/./a", "/a/.", "/a/..", "/a/../b", "/..a", "/.a/b.",
                                       "/a...", "/a%20b", "/a%2Fb", "/a%2e%2e/b", "/a%00", "/a b", "/a|b", "/a\\b",
                                       "/a;p=1/b:c@d!$&'()*+,=~_-"};
        for (const char *target : targets)
            QTest::newRow(target) << QString::fromLatin1(target);
        QTest::newRow("non-ASCII") << QStringLiteral("/\u00e4/\u4e2d");
        // Runs through ASCII from 1 to 127, once within a segment and once as a whole last
        // segment. The second place matters for characters with a meaning of their own there: "."
        // gives "/x/.", a dot segment, and "/" gives an empty one.
        for (ushort c = 1; c < 0x80; ++c) {
            const QChar ch(c);
            QTest::addRow("char %u inside", unsigned(c)) << QStringLiteral("/x") + ch + QStringLiteral("y/z");
            QTest::addRow("char %u last", unsigned(c)) << QStringLiteral("/x/") + ch;
        }
    }
    void canonicalRequestTarget()
    {
        QFETCH(QString, target);
        QString expectedPath;
        // The full way, decoding first and then canonicalising, serves as the reference. The short
        // way must accept and refuse the same targets. Its two results are compared only on
        // acceptance, since a refusal promises nothing about them.
        const bool accepted = MobileRequestPath::canonicalPath(MobileRequestPath::decodedPath(target), &expectedPath);
        QString path;
        QString rebuilt;
        QCOMPARE(MobileRequestPath::canonicalRequestTarget(target, &path, &rebuilt), accepted);
        if (accepted) {
            QCOMPARE(path, expectedPath);
            QCOMPARE(rebuilt, MobileRequestPath::canonicalTarget(expectedPath, target));
        }
    }

    void queryOfTheRequestTarget()
    {
        // The path and the query come from different arguments: the first gives the path, and the
        // target in the third gives the query. So the type below follows the ".js" of the path and
        // is not changed by the "mimetype" item.
        const MobileRequestPath p(QStringLiteral("/res/app.js"), m_server.data(),
                                  QStringLiteral("/res/app.js?session_id=s%201&mimetype=text/plain&scriptproject=p"));
        QCOMPARE(p.query().queryItemValue(QStringLiteral("session_id"), QUrl::FullyDecoded), QStringLiteral("s 1"));
        QCOMPARE(p.query().queryItemValue(QStringLiteral("mimetype")), QStringLiteral("text/plain"));
        QCOMPARE(p.query().queryItemValue(QStringLiteral("scriptproject")), QStringLiteral("p"));
        QCOMPARE(p.queryString(), QStringLiteral("session_id=s 1&mimetype=text/plain&scriptproject=p"));
        QCOMPARE(p.mimeForPath(), QStringLiteral("application/javascript"));
        QVERIFY(MobileRequestPath(QStringLiteral("/x"), nullptr).query().isEmpty());
    }

private:
    QScopedPointer<MobileProxyServer> m_server;
};

QTEST_MAIN(tst_MobileRequestPath)
#include "tst_mobilerequestpath.moc"
