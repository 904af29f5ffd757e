#include "quvsymetriccrypt.h"

#include <QFile>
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
    void installedDefaultKeyReadsOldData();

private:
    QTemporaryDir m_dir;
};

void tst_SymetricCrypt::init()
{
    // A key file that does not exist: the built-in default key applies.
    QUVSymetricCrypt::setKeyFile(m_dir.filePath("absent.key"));
}

void tst_SymetricCrypt::cleanupTestCase()
{
    QUVSymetricCrypt::setKeyFile(QString());
}

void tst_SymetricCrypt::roundTrip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("empty, default key") << QByteArray("") << QByteArray();
    QTest::newRow("text, default key") << QByteArray("secret password") << QByteArray();
    QTest::newRow("binary, given key") << QByteArray("\0\1\2\xff", 4) << QByteArray("24-byte-public-form-key!");
    QTest::newRow("large") << QByteArray(1 << 20, 'x') << QByteArray();
}

void tst_SymetricCrypt::roundTrip()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    const QByteArray ciphered = QUVSymetricCrypt::encrypt(data, key);
    QVERIFY(!ciphered.isEmpty());
    if (!data.isEmpty())
        QVERIFY(!ciphered.contains(data));
    const QByteArray plain = QUVSymetricCrypt::decrypt(ciphered, key);
    QVERIFY(!plain.isNull());
    QCOMPARE(plain, data);
    // A fresh nonce each time: the same secret never gives the same stored form.
    QVERIFY(QUVSymetricCrypt::encrypt(data, key) != ciphered);
}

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
    const int at = position < 0 ? ciphered.size() - 1 : position;
    ciphered[at] = char(ciphered.at(at) ^ 0x01);
    QVERIFY(QUVSymetricCrypt::decrypt(ciphered).isNull());
    QVERIFY(QUVSymetricCrypt::decrypt(ciphered.left(ciphered.size() - 1)).isNull());
}

void tst_SymetricCrypt::wrongKeyFails()
{
    const QByteArray withDefault = QUVSymetricCrypt::encrypt("data");
    const QByteArray withKey = QUVSymetricCrypt::encrypt("data", "key one");
    QVERIFY(QUVSymetricCrypt::decrypt(withKey, "key two").isNull());
    QVERIFY(QUVSymetricCrypt::decrypt(withKey).isNull());
    QVERIFY(QUVSymetricCrypt::decrypt(withDefault, "key one").isNull());
    QVERIFY(QUVSymetricCrypt::decrypt("never enciphered text").isNull());
}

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
    const QByteArray withDefault = QUVSymetricCrypt::encrypt("stored before");

    const QString path = m_dir.filePath(QString("key-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    QUVSymetricCrypt::setKeyFile(path);

    const QByteArray ciphered = QUVSymetricCrypt::encrypt("secret");
    QCOMPARE(!ciphered.isEmpty(), usable);
    if (usable) {
        QCOMPARE(QUVSymetricCrypt::decrypt(ciphered), QByteArray("secret"));
        // Another key: what the default key enciphered does not decipher into garbage.
        QVERIFY(QUVSymetricCrypt::decrypt(withDefault).isNull());
    } else {
        QVERIFY(QUVSymetricCrypt::decrypt(withDefault).isNull());
    }
}

void tst_SymetricCrypt::installedDefaultKeyReadsOldData()
{
    const QByteArray before = QUVSymetricCrypt::encrypt("made without a key file");
    const QString path = m_dir.filePath("installed.key");
    QVERIFY(QUVSymetricCrypt::installDefaultKeyFile(path));
    QCOMPARE(QFile::permissions(path),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                 | QFileDevice::WriteUser);
    QUVSymetricCrypt::setKeyFile(path);
    QCOMPARE(QUVSymetricCrypt::decrypt(before), QByteArray("made without a key file"));
    // An existing key file is never overwritten.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY(QUVSymetricCrypt::installDefaultKeyFile(path));
    file.seek(0);
    QCOMPARE(file.readAll(), content);
}

QTEST_GUILESS_MAIN(tst_SymetricCrypt)
#include "tst_symetriccrypt.moc"
