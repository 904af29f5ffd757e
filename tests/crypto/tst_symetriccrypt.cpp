/*
 * Exercises enciphering with the built-in key, a key given in the call and a key read from a file.
 * Which key file applies is static state of QUVSymetricCrypt, so init points it at a missing file
 * before each test and the tests that need another one set it themselves. Failure shows as a null
 * result from decrypt and an empty one from encrypt, and the tests keep null apart from empty
 * because an empty secret is a valid one. Key files are made in one temporary folder that lasts as
 * long as the test object.
 */
#include "quvsymetriccrypt.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class tst_SymetricCrypt : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void roundTrip_data();
    void roundTrip();
    void changedByteFails_data();
    void changedByteFails();
    void wrongKeyFails();
    void keyFile_data();
    void keyFile();
    void installedKeyIsFreshAndReadsOldData();
    void keyFileOnlyRefusesBuiltInKey();
    void missingKeyFileWarnsOnce();

private:
    QTemporaryDir m_dir;
};

// Qt Test calls this before every test function and every data row, so a key file set by one row
// does not reach the next.
void tst_SymetricCrypt::init()
{
    // A key file that does not exist: the built-in default key applies.
    QUVSymetricCrypt::setKeyFile(m_dir.filePath("absent.key"));
}

void tst_SymetricCrypt::cleanupTestCase()
{
    // Drops the path before the temporary folder is deleted along with the test object.
    QUVSymetricCrypt::setKeyFile(QString());
}

void tst_SymetricCrypt::roundTrip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("empty, default key") << QByteArray("") << QByteArray();
    QTest::newRow("text, default key") << QByteArray("secret password") << QByteArray();
    // The length is given because the data starts with a zero byte, where a plain string
    // constructor would stop.
    QTest::newRow("binary, given key") << QByteArray("\0\1\2\xff", 4) << QByteArray("24-byte-public-form-key!");
    QTest::newRow("large") << QByteArray(1 << 20, 'x') << QByteArray();
}

void tst_SymetricCrypt::roundTrip()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    const QByteArray ciphered = QUVSymetricCrypt::encrypt(data, key);
    QVERIFY(!ciphered.isEmpty());
    // An empty array is contained in every array, so the check would fail for the empty row.
    if (!data.isEmpty())
        QVERIFY(!ciphered.contains(data));
    const QByteArray plain = QUVSymetricCrypt::decrypt(ciphered, key);
    // Has to come before the comparison: QByteArray treats null and empty as equal, so for the
    // empty row a failed decrypt would otherwise pass as a success.
    QVERIFY(!plain.isNull());
    QCOMPARE(plain, data);
    // A fresh nonce each time: the same secret never gives the same stored form.
    QVERIFY(QUVSymetricCrypt::encrypt(data, key) != ciphered);
}

// One row for each part of the stored form, so that no part can be changed without decrypt
// noticing.
void tst_SymetricCrypt::changedByteFails_data()
{
    QTest::addColumn<int>("position");
    QTest::newRow("version") << 0;
    QTest::newRow("nonce") << 5;
    QTest::newRow("ciphertext") << 20;
    QTest::newRow("tag") << -1;
}

void tst_SymetricCrypt::changedByteFails()
{
    QFETCH(int, position);
    QByteArray ciphered = QUVSymetricCrypt::encrypt("a password that matters");
    // -1 stands for the last byte, whose index is known only once the text is enciphered.
    const int at = position < 0 ? ciphered.size() - 1 : position;
    ciphered[at] = char(ciphered.at(at) ^ 0x01);
    QVERIFY(QUVSymetricCrypt::decrypt(ciphered).isNull());
    // Cutting one byte off must fail as well, not give a shortened text.
    QVERIFY(QUVSymetricCrypt::decrypt(ciphered.left(ciphered.size() - 1)).isNull());
}

// The given key and the built-in one do not stand in for each other in either direction: a value
// made with a key needs that key, and a value made without one is not opened by naming one.
void tst_SymetricCrypt::wrongKeyFails()
{
    const QByteArray withDefault = QUVSymetricCrypt::encrypt("data");
    const QByteArray withKey = QUVSymetricCrypt::encrypt("data", "key one");
    QVERIFY(QUVSymetricCrypt::decrypt(withKey, "key two").isNull());
    QVERIFY(QUVSymetricCrypt::decrypt(withKey).isNull());
    QVERIFY(QUVSymetricCrypt::decrypt(withDefault, "key one").isNull());
    QVERIFY(QUVSymetricCrypt::decrypt("never enciphered text").isNull());
}

// A usable file needs both closed permissions and 64 hex digits; a line break after them is
// allowed. Each refused row breaks only one of the two conditions.
void tst_SymetricCrypt::keyFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("usable");
    const QByteArray otherKey(64, 'a');
    QTest::newRow("own key, owner only") << otherKey + "\n" << 0600 << true;
    QTest::newRow("read-only for owner") << otherKey << 0400 << true;
    QTest::newRow("group readable") << otherKey << 0640 << false;
    QTest::newRow("world readable") << otherKey << 0644 << false;
    QTest::newRow("too short") << QByteArray(62, 'a') << 0600 << false;
    QTest::newRow("not hex") << QByteArray(64, 'z') << 0600 << false;
}

void tst_SymetricCrypt::keyFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(bool, usable);
    // Made before setKeyFile, while init's missing file is in force, so this value is under the
    // built-in key.
    const QByteArray withDefault = QUVSymetricCrypt::encrypt("stored before");

    // The row name becomes part of the file name, so each row writes a new file and none has to
    // reopen one that an earlier row made read-only.
    const QString path = m_dir.filePath(QString("key-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    // Content and mode are final before setKeyFile names the file, so the key is never looked for
    // in a half-prepared one.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    QUVSymetricCrypt::setKeyFile(path);

    const QByteArray ciphered = QUVSymetricCrypt::encrypt("secret");
    // With an unusable key file encrypt returns nothing. Falling back to the built-in key would
    // store the secret under a weaker key without anyone noticing.
    QCOMPARE(!ciphered.isEmpty(), usable);
    if (usable) {
        QCOMPARE(QUVSymetricCrypt::decrypt(ciphered), QByteArray("secret"));
        // Stored under the built-in key before the file existed: still read.
        QCOMPARE(QUVSymetricCrypt::decrypt(withDefault), QByteArray("stored before"));
        // What is written now is under the file's key, not the built-in one.
        QUVSymetricCrypt::setKeyFile(m_dir.filePath("absent.key"));
        QVERIFY(QUVSymetricCrypt::decrypt(ciphered).isNull());
    } else {
        // A key file open to others or unreadable gives no key, not the built-in one.
        QVERIFY(QUVSymetricCrypt::decrypt(withDefault).isNull());
    }
}

void tst_SymetricCrypt::installedKeyIsFreshAndReadsOldData()
{
    const QByteArray before = QUVSymetricCrypt::encrypt("made without a key file");
    const QString path = m_dir.filePath("installed.key");
    const QString other = m_dir.filePath("installed-elsewhere.key");
    QVERIFY(QUVSymetricCrypt::installKeyFile(path));
    QVERIFY(QUVSymetricCrypt::installKeyFile(other));
    // On Unix, Qt reports the owner's rights twice, as owner and as current user, so these four
    // flags together mean mode 0600.
    QCOMPARE(QFile::permissions(path),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                 | QFileDevice::WriteUser);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QFile otherFile(other);
    QVERIFY(otherFile.open(QIODevice::ReadOnly));
    // Each installation gets a key of its own, never the built-in one.
    QCOMPARE(content.trimmed().size(), 64);
    QVERIFY(content != otherFile.readAll());
    QVERIFY(!content.startsWith("ced971075fe499d8"));

    // With an installed key in force, older values still open through the built-in key, so
    // installing one needs no conversion of stored data.
    QUVSymetricCrypt::setKeyFile(path);
    QCOMPARE(QUVSymetricCrypt::decrypt(before), QByteArray("made without a key file"));
    const QByteArray after = QUVSymetricCrypt::encrypt("made with the key file");
    QUVSymetricCrypt::setKeyFile(other);
    QVERIFY(QUVSymetricCrypt::decrypt(after).isNull());
    // An existing key file is never overwritten.
    QVERIFY(QUVSymetricCrypt::installKeyFile(path));
    // The earlier readAll left the position at the end, so it is moved back before the content is
    // read again.
    file.seek(0);
    QCOMPARE(file.readAll(), content);
}

// A value that anyone with a copy of the program could have made opens nothing here.
void tst_SymetricCrypt::keyFileOnlyRefusesBuiltInKey()
{
    const QByteArray builtIn = QUVSymetricCrypt::encrypt("made without a key file");
    // No key file exists at this point, and the function gives null instead of trying the built-in
    // key.
    QVERIFY(QUVSymetricCrypt::decryptWithKeyFile(builtIn).isNull());
    const QString path = m_dir.filePath("only.key");
    QVERIFY(QUVSymetricCrypt::installKeyFile(path));
    QUVSymetricCrypt::setKeyFile(path);
    QVERIFY(QUVSymetricCrypt::decryptWithKeyFile(builtIn).isNull());
    // The same value that was just refused opens here: decrypt falls back to the built-in key and
    // decryptWithKeyFile does not. Callers choose between them by whether old values must stay
    // readable.
    QCOMPARE(QUVSymetricCrypt::decrypt(builtIn), QByteArray("made without a key file"));
    const QByteArray installed = QUVSymetricCrypt::encrypt("made with the key file");
    QCOMPARE(QUVSymetricCrypt::decryptWithKeyFile(installed), QByteArray("made with the key file"));
    QCOMPARE(QUVSymetricCrypt::decryptWithKeyFile(QUVSymetricCrypt::encrypt("")), QByteArray(""));
    QVERIFY(QUVSymetricCrypt::decryptWithKeyFile(QUVSymetricCrypt::encrypt("given key", "other")).isNull());
}

namespace {
QAtomicInt s_missingKeyWarnings;
QtMessageHandler s_previousHandler = nullptr;
// Counts the matching warnings and passes every message on, so the normal test output is kept. A
// proper warning adds 1; one that lacks the setting's name or shows key material adds 101, so the
// single comparison with 1 catches both a repeated warning and a wrong one. The counter and the
// previous handler are globals because Qt takes a plain function pointer.
void countMissingKeyWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && text.contains(QLatin1String("no key file"))) {
        s_missingKeyWarnings.ref();
        // The warning names the setting, never key material.
        if (!text.contains(QLatin1String("QUV_CRYPT_KEY_FILE")) || text.contains(QLatin1String("ced971075fe499d8")))
            s_missingKeyWarnings.fetchAndAddRelaxed(100);
    }
    s_previousHandler(type, context, text);
}
} // namespace

void tst_SymetricCrypt::missingKeyFileWarnsOnce()
{
    QUVSymetricCrypt::setKeyFile(m_dir.filePath("never-made.key"));
    s_missingKeyWarnings = 0;
    s_previousHandler = qInstallMessageHandler(countMissingKeyWarnings);
    // Four operations run without a key file in these three lines, two encrypts and two decrypts,
    // and together they may warn only once.
    const QByteArray a = QUVSymetricCrypt::encrypt("one");
    const QByteArray b = QUVSymetricCrypt::decrypt(QUVSymetricCrypt::encrypt("two"));
    const QByteArray c = QUVSymetricCrypt::decrypt(a);
    // Restored before the comparisons, because a failing QCOMPARE returns at once and would leave
    // the counting handler installed for later tests.
    qInstallMessageHandler(s_previousHandler);
    QCOMPARE(b, QByteArray("two"));
    QCOMPARE(c, QByteArray("one"));
    QCOMPARE(int(s_missingKeyWarnings), 1);
}

QTEST_GUILESS_MAIN(tst_SymetricCrypt)
#include "tst_symetriccrypt.moc"
