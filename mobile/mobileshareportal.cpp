// The share portal: the JSON-RPC service "shareportal" of the mobile service. A receiver of
// shared documents logs in with a share password, lists the shares and takes part in remote
// signing, whose answer reaches the waiting client through a parked call of the RPC handler.
#include "mobileservice.h"

#include "databasedriver.h"
#include "httpserver.h"
#include "mobileproxyserver.h"
#include "mobilerequesthandler.h"
#include "mobilerpcrequesthandler.h"
#include "rpcprocessor.h"
#include "rpcresponse.h"
#include "simpleexception.h"

#include <openssl/crypto.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Lets a share receiver log in, list shares and take part in remote signing. Requests enter
// through processPostRequest, which drops outdated state, turns the cookie into a session e-mail,
// checks the method against a fixed list and calls it by name. The methods share one
// SharePortalState with the failed login counts, the sessions and a single pending signing. login
// opens the session the other methods need. startRemoteSign parks its caller's answer under a PIN,
// verifyRemoteSign can look the signing up, and remoteSignImage releases the parked answer.
const char *const SessionCookie = "QUVSHARESESSION";
constexpr int MaxFailedLogins = 5;
// Used both as the period in which failures are counted and as the length of a lock: 15 * 60 *
// 1000 = 900000 ms, a quarter of an hour.
constexpr qint64 LockMsecs = 15 * 60 * 1000;
constexpr qint64 SessionMsecs = 8 * 60 * 60 * 1000;
constexpr qint64 RemoteSignMsecs = 10 * 60 * 1000;
// Each name must also be an invokable method with the parameter and return types used in
// processPostRequest, or the call by name fails.
const char *const PortalMethods[] = {"login", "sharesList", "startRemoteSign", "verifyRemoteSign", "remoteSignImage"};

// The comparison takes the same time wherever the first difference lies, so timing doesn't show
// how much of a guess was right. Empty values never match, and the sizes are compared first
// because CRYPTO_memcmp reads the same number of bytes from both.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    return !a.isEmpty() && a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray hashed(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

// Accepts a date, a date-time or text, of which the first ten characters count:
// 2031-04-05T10:00:00 gives 2031-04-05. Anything unreadable gives an invalid date, which shareOpen
// refuses for type 2.
QDate dateOf(const QVariant &value)
{
    if (value.type() == QVariant::Date)
        return value.toDate();
    if (value.type() == QVariant::DateTime)
        return value.toDateTime().date();
    return QDate::fromString(value.toString().left(10), Qt::ISODate);
}

// Type 1 is open whatever its date, type 2 up to and including its expiry day, other types not at
// all. A type 2 share expiring on 2031-04-05 is open on the 5th and closed on the 6th.
bool shareOpen(int type, const QVariant &expires, const QDate &today)
{
    if (type == 1)
        return true;
    if (type != 2)
        return false;
    const QDate date = dateOf(expires);
    return date.isValid() && date >= today;
}

QString likePattern(const QString &text)
{
    QString escaped = text;
    // The backslash has to be doubled first; later, the backslashes added for % and _ would be
    // doubled as well. The text 50%_a becomes %50\%\_a%, which relies on the escape clause in
    // sharesListSql.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('%'), QLatin1String("\\%"));
    escaped.replace(QLatin1Char('_'), QLatin1String("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

// Client text never reaches the order by clause, only a column name from this table does. An
// unknown key gives an empty string, which orderTerms skips.
QString sortColumn(const QString &key)
{
    static const QHash<QString, QString> columns{
        {QStringLiteral("id"), QStringLiteral("quv_document_share.id")},
        {QStringLiteral("docid"), QStringLiteral("quv_document_share.docid")},
        {QStringLiteral("description"), QStringLiteral("quv_document_share.description")},
        {QStringLiteral("expires"), QStringLiteral("quv_document_share.date_expires")},
        {QStringLiteral("share_type"), QStringLiteral("quv_document_share.share_type")},
        {QStringLiteral("shared_by"), QStringLiteral("quv_users_ex.user_name")},
        {QStringLiteral("date"), QStringLiteral("quv_document_share.date_shared")},
        {QStringLiteral("downloaded"), QStringLiteral("quv_document_share.date_download")},
        {QStringLiteral("signature_status"), QStringLiteral("quv_document_share.signature_status")}};
    return columns.value(key);
}

} // namespace

// Failed logins counted per e-mail address and per peer within one lock period.
struct LoginAttempts
{
    int failures = 0;
    qint64 windowStart = 0;
    qint64 lockedUntil = 0;
};

struct ShareSession
{
    QString email;
    qint64 expires = 0;
};

// Held in memory alone, so a restart ends all sessions and locks and forgets the pending signing.
// There is no lock inside, so the portal's methods must run on one thread.
struct SharePortalState
{
    // Times are milliseconds on this clock rather than wall time, so setting the system clock
    // neither lengthens nor shortens a lock, a session or a signing.
    QElapsedTimer clock;
    QHash<QString, LoginAttempts> attempts;
    // By the SHA-256 of the cookie value, so that the table never holds a usable token.
    QHash<QByteArray, ShareSession> sessions;
    // An empty PIN means that no signing is pending. The PIN is also the key under which the
    // waiting client's call is parked.
    QString pendingPin;
    QVariantMap pendingParams;
    QString pendingEmail;
    qint64 pendingSince = 0;
    // Set while a portal method runs.
    QHttpResponseHeader *responseHeader = nullptr;
    // Set anew for each portal call from its cookie; the methods rely on it to know the receiver.
    QString sessionEmail;
    // Filled by startRemoteSign to make processPostRequest defer the answer under this key.
    QString deferKey;

    std::function<qint64()> source;

    SharePortalState() { clock.start(); }
    qint64 now() const { return source ? source() : clock.elapsed() + 1; }

    bool locked(const QString &key) const { return attempts.value(key).lockedUntil > now(); }
    void fail(const QString &key)
    {
        LoginAttempts &a = attempts[key];
        // A new entry has windowStart 0. With the clock at 1000000 the difference exceeds 900000
        // and the period starts now; at 600000 it does not, and the period runs from the clock's
        // start.
        if (now() - a.windowStart > LockMsecs) {
            a.failures = 0;
            a.windowStart = now();
        }
        // The fifth failure within a period sets the lock, and each further one counted in that
        // period would move its end.
        if (++a.failures >= MaxFailedLogins)
            a.lockedUntil = now() + LockMsecs;
    }
    // Keeps both tables from growing without end. An attempts entry goes only when its lock and
    // its counting period are both over, so neither is cut short.
    void forgetOld()
    {
        for (auto it = attempts.begin(); it != attempts.end();) {
            if (it->lockedUntil <= now() && now() - it->windowStart > LockMsecs)
                it = attempts.erase(it);
            else
                ++it;
        }
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->expires <= now())
                it = sessions.erase(it);
            else
                ++it;
        }
    }
    // Matches up to and including ten minutes after the start: a signing pending since 1000 can be
    // answered until 601000.
    bool pinMatches(const QString &pin) const
    {
        return !pendingPin.isEmpty() && now() - pendingSince <= RemoteSignMsecs && sameSecret(pin.toUtf8(), pendingPin.toUtf8());
    }
};

namespace {

// Reads the columns of login's query by position. A receiver may have several shares with
// different passwords; one open share whose hash fits is enough.
bool passwordMatches(QSqlQuery &query, const QString &password)
{
    const QDate today = QDate::currentDate();
    bool result = false;
    while (query.next()) {
        const QString docid = query.value(0).toString();
        const int type = query.value(4).toInt();
        qDebug() << "MobileService::login: share" << docid << dateOf(query.value(3)) << type;
        // The stored value must be lower-case hex, as toHex() writes it. For docid D1, receiver R
        // and password pw the hashed text is D1|R|pw, with the receiver taken from the row.
        // Changing the order, the separator or the Latin-1 encoding would invalidate stored
        // passwords.
        const QByteArray expected = QCryptographicHash::hash(
            (docid + QLatin1Char('|') + query.value(1).toString() + QLatin1Char('|') + password).toLatin1(),
            QCryptographicHash::Sha1).toHex();
        if (!result && sameSecret(query.value(2).toString().toLatin1(), expected) && shareOpen(type, query.value(3), today))
            result = true;
    }
    return result;
}

void openShareSession(SharePortalState &state, const QString &email, bool secure)
{
    // Eight words of 32 bits from the system's generator make 32 bytes, or 64 hex characters.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray token = QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex();
    state.sessions.insert(hashed(QString::fromLatin1(token)), ShareSession{email, state.now() + SessionMsecs});
    if (state.responseHeader) {
        // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps it off requests that
        // come from other sites. It names no expiry, since the eight hours are enforced by the
        // session table.
        QString cookie = QStringLiteral("%1=%2; Path=/; HttpOnly; SameSite=Strict")
                             .arg(QLatin1String(SessionCookie), QString::fromLatin1(token));
        if (secure)
            cookie += QStringLiteral("; Secure");
        state.responseHeader->addValue(QStringLiteral("Set-Cookie"), cookie);
    }
}

QStringList orderTerms(const QVariantList &order)
{
    QStringList terms;
    for (const QVariant &item : order) {
        const QVariantMap sort = item.toMap();
        const QString column = sortColumn(sort.value(QStringLiteral("key")).toString());
        if (column.isEmpty()) {
            // Left out rather than breaking the statement and with it the whole list.
            qWarning().noquote() << "MobileService::sharesList: unknown sort key " + sort.value(QStringLiteral("key")).toString().left(50);
            continue;
        }
        // Only the value 1 sorts downwards; a missing or unreadable order sorts upwards. Key date
        // with order 1 gives quv_document_share.date_shared desc. The terms keep the client's
        // sequence, so the first is the main sort.
        terms << column + (sort.value(QStringLiteral("order")).toInt() == 1 ? QStringLiteral(" desc") : QStringLiteral(" asc"));
    }
    return terms;
}

struct ShareSearch
{
    QStringList phrases;
    QStringList words;
};

// The search invoice "May 2031" final gives the words invoice and final and the phrase May 2031.
// With the closing quote left out, "May and 2031 become two separate words.
ShareSearch searchTokens(const QString &search)
{
    // A quoted phrase is one token, so it is tried before the run of non-blanks.
    static const QRegularExpression tokenizer(QStringLiteral("\\s*(\"[^\"]*\"|\\S+)\\s*"));
    ShareSearch tokens;
    for (auto it = tokenizer.globalMatch(search); it.hasNext();) {
        const QString token = it.next().captured(1);
        // The size check matters for a lone quote mark, which both starts and ends with the
        // character; it counts as a word.
        if (token.size() >= 2 && token.startsWith(QLatin1Char('"')) && token.endsWith(QLatin1Char('"')))
            tokens.phrases << token.mid(1, token.size() - 2);
        else
            tokens.words << token;
    }
    return tokens;
}

// Fills values in the order of the placeholders, since sharesList binds them by position: a
// condition and its value must be added together. The conditions are joined by and, so a share has
// to match every word and phrase. Search text goes into values only, never into the statement.
QString sharesListSql(const QString &email, const ShareSearch &search, const QStringList &terms, const QString &lower,
                      QVariantList &values)
{
    const QString column = QStringLiteral("quv_document_share.description");
    QStringList conditions{QStringLiteral("quv_document_share.receiver_email = ?")};
    values = QVariantList{email};
    for (const QString &phrase : search.phrases) {
        if (phrase.isEmpty())
            continue;
        conditions << column + QStringLiteral(" like ? escape '\\'");
        values << likePattern(phrase);
    }
    // Words ignore case: the column goes through the database's lower function and the word
    // through toLower(). With lower as that function, Invoice is searched as
    // lower(quv_document_share.description) like %invoice%.
    for (const QString &word : search.words) {
        conditions << (lower.isEmpty() ? column : lower + QLatin1Char('(') + column + QLatin1Char(')'))
                + QStringLiteral(" like ? escape '\\'");
        values << likePattern(word.toLower());
    }
    // One name per user: the users table holds a row per certificate of a user.
    QString sql = QStringLiteral(
        "select quv_document_share.id, quv_document_share.docid, quv_document_share.date_expires, quv_document_share.share_type, "
        "quv_users_ex.user_name, quv_document_share.date_shared, quv_document_share.date_download, "
        "quv_document_share.description, quv_document_share.signature_status from quv_document_share "
        "left join (select user_id, max(user_name) as user_name from quv_users_ex group by user_id) quv_users_ex "
        "on quv_users_ex.user_id = quv_document_share.user_id where ")
        + conditions.join(QStringLiteral(" and "));
    if (!terms.isEmpty())
        sql += QStringLiteral(" order by ") + terms.join(QStringLiteral(", "));
    return sql;
}

// Reads the columns by position, so the select list in sharesListSql and the indexes here must
// change together. Expiry is tested here through shareOpen, which gives the list and the login the
// same rule.
QVariantList openShares(QSqlQuery &query, const QStringList &phrases, const QDate &today)
{
    QVariantList list;
    while (query.next()) {
        const int type = query.value(3).toInt();
        qDebug() << "MobileService::sharesList: share" << type << dateOf(query.value(2));
        const QString description = query.value(7).toString();
        // LIKE ignores case on some engines; a phrase must stand as written.
        bool asWritten = true;
        for (const QString &phrase : phrases)
            asWritten = asWritten && description.contains(phrase, Qt::CaseSensitive);
        if (!asWritten || !shareOpen(type, query.value(2), today))
            continue;
        // An invalid date turns into an empty string, so a type 1 share without an expiry date is
        // listed with an empty expires.
        list << QVariantMap{{QStringLiteral("id"), query.value(0)},
                            {QStringLiteral("docid"), query.value(1)},
                            {QStringLiteral("expires"), dateOf(query.value(2)).toString(Qt::ISODate)},
                            {QStringLiteral("share_type"), type},
                            {QStringLiteral("shared_by"), query.value(4)},
                            {QStringLiteral("date"), query.value(5)},
                            {QStringLiteral("downloaded"), query.value(6)},
                            {QStringLiteral("description"), query.value(7)},
                            {QStringLiteral("signature_status"), query.value(8)}};
    }
    return list;
}

} // namespace

// Created on first use, so the clock can be set before any request has come in.
SharePortalState &MobileService::sharePortal()
{
    if (!m_sharePortal)
        m_sharePortal.reset(new SharePortalState);
    return *m_sharePortal;
}

// Times already stored are not converted, so the clock should be set before the first login. It
// must count in milliseconds.
void MobileService::setSharePortalClock(const std::function<qint64()> &msecs)
{
    sharePortal().source = msecs;
}

// The gateway must not be null, as it is used at once. It is kept because login asks it for the
// peer and the signing methods ask it for the RPC handler.
void MobileService::registerSharePortal(MobileProxyServer *gateway)
{
    m_portalGateway = gateway;
    gateway->rpcProcessor()->registerService(QStringLiteral("shareportal"), this);
}

void MobileService::init(RpcServerInterface *) {}
QString MobileService::version() const { return QStringLiteral("1"); }
QString MobileService::info() const { return QString(); }

QByteArray MobileService::processGetRequest(const QHttpRequestHeader &, const QString &, const QVariantMap &, QHttpResponseHeader &)
{
    // No portal method answers a GET.
    return QByteArray();
}

// Takes the same path with an empty header, so there is no cookie and no session: login is the
// only portal method that gets past the check, and the cookie it sets is dropped with the unused
// header.
QVariant MobileService::processRpcMessage(const QString &method, const QVariant &params, bool &invoked)
{
    qDebug("MobileService::processRpcMessage(): begin");
    QHttpResponseHeader unused;
    const QVariant result = processPostRequest(QHttpRequestHeader(), method, params, unused, invoked);
    qDebug("MobileService::processRpcMessage(): end");
    return result;
}

// For an unknown or refused method invoked stays false and the result is an error object. A
// deferred answer leaves by exception instead of a return value.
QVariant MobileService::processPostRequest(const QHttpRequestHeader &header, const QString &method, const QVariant &params,
                                           QHttpResponseHeader &responseHeader, bool &invoked)
{
    qDebug("MobileService::processPostRequest(): begin");
    qDebug().noquote() << "MobileService::processPostRequest(): qsMethod=" + method.left(100);
    SharePortalState &state = sharePortal();
    invoked = false;
    QVariant result = RpcResponse::errorObject(RpcResponse::ServerOrigin, RpcResponse::MethodNotFound, QStringLiteral("Method Not Found"));
    // Only the portal's own methods are callable by name, never any other invokable of the service.
    bool known = false;
    for (const char *name : PortalMethods)
        known = known || method == QLatin1String(name);
    if (known) {
        state.forgetOld();
        // Cleared first, so that a request without a valid cookie doesn't inherit the receiver of
        // the previous one.
        state.sessionEmail.clear();
        const QString cookie = QStringLiteral("%1=").arg(QLatin1String(SessionCookie));
        // The header looks like a=1; QUVSHARESESSION=ab12, hence the trimming. If the cookie
        // occurs twice, the last one with a running session wins.
        for (const QString &part : header.value(QStringLiteral("Cookie")).split(QLatin1Char(';'))) {
            const QString item = part.trimmed();
            if (item.startsWith(cookie)) {
                const auto found = state.sessions.constFind(hashed(item.mid(cookie.size())));
                if (found != state.sessions.constEnd() && found->expires > state.now())
                    state.sessionEmail = found->email;
            }
        }
        const bool needsSession = method != QLatin1String("login");
        // sharesList selects by the e-mail in its first parameter, so this must equal the
        // session's, case included; otherwise one receiver could list the shares of another.
        const bool ownList = method != QLatin1String("sharesList")
            || params.toList().value(0).toString() == state.sessionEmail;
        if (needsSession && (state.sessionEmail.isEmpty() || !ownList)) {
            qWarning().noquote() << "MobileService::processPostRequest(): refused without a share session of that receiver: " + method;
            result = RpcResponse::errorObject(RpcResponse::ServerOrigin, RpcResponse::PermissionDenied, QStringLiteral("Permission Denied"));
        } else {
            state.responseHeader = &responseHeader;
            state.deferKey.clear();
            // The direct connection runs the method before invokeMethod returns. Both the result
            // and the header pointer depend on that, as the header belongs to the caller and the
            // pointer is cleared right afterwards.
            invoked = QMetaObject::invokeMethod(this, method.toLatin1().constData(), Qt::DirectConnection, Q_RETURN_ARG(QVariant, result),
                                                Q_ARG(QHttpRequestHeader, header), Q_ARG(QVariant, params));
            state.responseHeader = nullptr;
        }
    }
    qDebug().noquote() << "MobileService::processPostRequest(): bInvoked=" + QString(invoked ? "true" : "false");
    qDebug("MobileService::processPostRequest(): end");
    // The deferral leaves here rather than from inside the meta-call.
    if (invoked && !state.deferKey.isEmpty()) {
        // Copied and cleared before the throw, so that no key is left over for the next request.
        const QString key = state.deferKey;
        state.deferKey.clear();
        throw SimpleException(key);
    }
    return result;
}

// Takes the e-mail from parameter 1 and the password from parameter 2. The answer is a bare true
// or false, so the client can't tell a lock from an unknown e-mail, a wrong password or a failed
// query.
QVariant MobileService::login(const QHttpRequestHeader &, const QVariant &var)
{
    qDebug("MobileService::login: begin");
    SharePortalState &state = sharePortal();
    const QVariantList params = var.toList();
    const QString email = params.value(1).toString();
    const QString password = params.value(2).toString();
    const QString peer = m_portalGateway && m_portalGateway->rpcProcessor() ? m_portalGateway->rpcProcessor()->currentPeerAddress() : QString();
    // The prefixes keep e-mails and peers apart in the one table, and lower case makes all
    // spellings of an e-mail share a count. An unknown peer is not counted, or all such callers
    // would share a lock.
    const QString emailKey = QStringLiteral("e:") + email.toLower();
    const QString peerKey = QStringLiteral("p:") + peer;
    if (state.locked(emailKey) || (!peer.isEmpty() && state.locked(peerKey))) {
        qWarning() << "MobileService::login: refused after too many failed logins, peer" << peer;
        return false;
    }

    // Makes a new query on each call, so that the second attempt uses the reopened connection
    // instead of the lost one.
    auto read = [&](QSqlQuery &query) {
        query = QSqlQuery(globalDatabase());
        query.prepare(QStringLiteral("select docid, receiver_email, password, date_expires, share_type from quv_document_share "
                                     "where receiver_email = ?"));
        query.addBindValue(email);
        return query.exec();
    };
    QSqlQuery query;
    bool ok = read(query);
    qDebug().noquote() << "MobileService::login: ok=" + QString(ok ? "true" : "false");
    // A connection the server dropped (a restart, an idle time-out) is reopened once.
    if (!ok && databaseDriver() && databaseDriver()->errorVerdict(query.lastError().text()) == DatabaseDriver::ConnectionLost) {
        reconnectDatabase();
        ok = globalDatabase().isOpen() && read(query);
        qDebug().noquote() << "MobileService::login: ok=" + QString(ok ? "true" : "false") + " after reconnecting";
    }
    if (!ok)
        qWarning().noquote() << "MobileService::login: query failed " + query.lastError().text();
    const bool result = ok && passwordMatches(query, password);
    if (result) {
        // Only the e-mail's count is reset. The peer keeps its own, so one good login doesn't wipe
        // out its failures with other e-mails.
        state.attempts.remove(emailKey);
        openShareSession(state, email,
                         m_portalGateway && m_portalGateway->rpcProcessor() && m_portalGateway->rpcProcessor()->currentPeerSecure());
    } else {
        state.fail(emailKey);
        if (!peer.isEmpty())
            state.fail(peerKey);
    }
    qDebug().noquote() << "MobileService::login: end " + QString(result ? "true" : "false");
    return result;
}

// Expects the e-mail, the search text and the list of sort items, in that order. The e-mail is
// compared with the session in processPostRequest, not here. A failed query gives an empty list,
// just as a search without hits does.
QVariant MobileService::sharesList(const QHttpRequestHeader &, const QVariant &var)
{
    qDebug("MobileService::sharesList: begin");
    const QVariantList params = var.toList();
    const QString email = params.value(0).toString();
    const QDate today = QDate::currentDate();
    const QStringList terms = orderTerms(params.value(2).toList());
    const ShareSearch search = searchTokens(params.value(1).toString());
    const QString lower = databaseDriver() ? databaseDriver()->sqlText(DatabaseDriver::LowerFunction).toString() : QString();
    QVariantList values;
    const QString sql = sharesListSql(email, search, terms, lower, values);
    qDebug().noquote() << "MobileService::sharesList: query=" + sql;
    qDebug().noquote() << "MobileService::sharesList: today=" + today.toString(Qt::ISODate);

    QSqlQuery query(globalDatabase());
    query.prepare(sql);
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        qWarning().noquote() << "MobileService::sharesList: query failed " + query.lastError().text();
        return QVariantList();
    }
    const QVariantList list = openShares(query, search.phrases, today);
    qDebug("MobileService::sharesList: end");
    return list;
}

// The empty value returned is not the client's answer: deferKey makes processPostRequest hold that
// back until remoteSignImage sends it. An empty PIN changes nothing and is answered at once.
QVariant MobileService::startRemoteSign(const QHttpRequestHeader &, const QVariant &var)
{
    qDebug("MobileService::startRemoteSign: begin");
    SharePortalState &state = sharePortal();
    const QVariantList params = var.toList();
    const QString pin = params.value(0).toString();
    const QVariantMap signatureParams = params.value(1).toMap();
    qDebug() << "MobileService::startRemoteSign: mapSignatureParams=" << signatureParams;
    if (pin.isEmpty()) {
        qDebug("MobileService::startRemoteSign: end");
        return QVariant();
    }
    // Only one signing can be pending: the client that waited for the one replaced is told so
    // instead of waiting for ever. (The same PIN again is handled by the RPC handler.)
    if (!state.pendingPin.isEmpty() && state.pendingPin != pin && m_portalGateway) {
        if (MobileRequestHandler *rpc = m_portalGateway->handler(QStringLiteral("rpc"))) {
            RpcResponse replaced;
            replaced.setError(RpcResponse::errorObject(RpcResponse::ServerOrigin, RpcResponse::AnswerReplaced,
                                                       QStringLiteral("Replaced By Another Call")));
            rpc->sendResponseForKey(state.pendingPin, RpcProcessor::jsonResponseHeader(), replaced.toJSon());
        }
    }
    state.pendingPin = pin;
    state.pendingParams = signatureParams;
    // Ties the signing to this receiver: from another receiver's session even the right PIN is
    // refused.
    state.pendingEmail = state.sessionEmail;
    state.pendingSince = state.now();
    state.deferKey = pin;
    return QVariant();
}

// Looking a signing up doesn't use it up, so this can be repeated until it is answered, replaced
// or too old. For a wrong PIN the map holds only a status of false.
QVariant MobileService::verifyRemoteSign(const QHttpRequestHeader &, const QVariant &var)
{
    SharePortalState &state = sharePortal();
    const QString pin = var.toList().value(0).toString();
    QVariantMap result{{QStringLiteral("status"), false}};
    if (state.pinMatches(pin) && state.pendingEmail == state.sessionEmail) {
        result.insert(QStringLiteral("status"), true);
        result.insert(QStringLiteral("params"), state.pendingParams);
    }
    return result;
}

QVariant MobileService::remoteSignImage(const QHttpRequestHeader &, const QVariant &var)
{
    SharePortalState &state = sharePortal();
    const QVariantList params = var.toList();
    const QString key = params.value(0).toString();
    MobileRequestHandler *rpc = m_portalGateway ? m_portalGateway->handler(QStringLiteral("rpc")) : nullptr;
    // Only the pending signing can be answered, and only by someone who knows its PIN.
    if (!rpc || !state.pinMatches(key) || state.pendingEmail != state.sessionEmail) {
        qWarning("MobileService::remoteSignImage: no pending signing for that PIN");
        return false;
    }
    // The asking client may have gone or timed out: the signer must not hear it was delivered.
    const auto *parked = qobject_cast<MobileRpcRequestHandler *>(rpc);
    // If the handler is of another type, parked is null and the client is taken to be waiting.
    const bool waiting = !parked || parked->isPending(key);
    RpcResponse response;
    response.setResult(params.value(1).toMap());
    // Cleared even when no client waits, so a PIN can be answered only once.
    state.pendingPin.clear();
    state.pendingParams.clear();
    if (!waiting) {
        qWarning("MobileService::remoteSignImage: no client waits for that signing");
        return false;
    }
    rpc->sendResponseForKey(key, RpcProcessor::jsonResponseHeader(), response.toJSon());
    return true;
}

// An empty body is answered with 404, any other with 200. The return value is true in both cases
// and says nothing about delivery.
bool MobileService::writeResponse(const QByteArray &qbaResponse, const QString &httpSocketId, bool close, bool bFlush)
{
    QHttpResponseHeader header;
    if (!qbaResponse.isEmpty()) {
        header.setStatusLine(200, QString(), 1, 1);
        header.setValue(QStringLiteral("Content-Type"), QStringLiteral("text/html; charset=utf-8"));
    } else {
        header.setStatusLine(404, QString(), 1, 1);
    }
    header.setValue(QStringLiteral("Server"), QStringLiteral("MobileService"));
    header.setContentLength(qbaResponse.size());
    if (close)
        header.setValue(QStringLiteral("Connection"), QStringLiteral("close"));
    sendInternalResponse(header, qbaResponse, httpSocketId);
    if (bFlush && internalHttpServer())
        internalHttpServer()->flushSocket(httpSocketId);
    return true;
}
