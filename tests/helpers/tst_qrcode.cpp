/*
 * Draws texts as QR codes into an in-memory image, has the external zbarimg tool decode the saved
 * PNG and compares what it prints with the text. Each row of readBack_data gives readBack one
 * text, error correction level and picture size, so the drawing is judged by an independent
 * decoder and not module by module. refused covers calls that must return false and checks that
 * the picture stays untouched.
 */
#include "qrcode.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// What a real reader makes of the drawn picture.
class tst_QrCode : public QObject
{
    Q_OBJECT
private slots:
    void readBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("size");
        const QString uri = QStringLiteral("otpauth://totp/Anna%20Maria%20%26%20Co?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"
                                           "&issuer=Quv%20DMS%20Zarn&algorithm=SHA256&digits=6&period=30");
        QTest::newRow("short, low") << "hello" << int(QrCode::Low) << 100;
        QTest::newRow("enrolment link, quartile, 200 px") << uri << int(QrCode::Quartile) << 200;
        QTest::newRow("enrolment link, medium, 100 px") << uri << int(QrCode::Medium) << 100;
        QTest::newRow("enrolment link, low, 100 px") << uri << int(QrCode::Low) << 100;
        QTest::newRow("enrolment link, high, 200 px") << uri << int(QrCode::High) << 200;
        QTest::newRow("lower case kept") << "MiXeD case text" << int(QrCode::Medium) << 100;
    }

    void readBack()
    {
        QFETCH(QString, text);
        QFETCH(int, level);
        QFETCH(int, size);
        QImage image(size, size, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            // The inner block ends the painter before the image is saved, so the PNG holds the
            // finished drawing.
            QPainter painter(&image);
            QVERIFY(QrCode::print(&painter, QRectF(0, 0, size, size), text, QrCode::ErrorCorrectionLevel(level)));
        }
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("code.png"));
        QVERIFY(image.save(file, "PNG"));
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), file});
        // waitForFinished also returns false when the program could not be started, so a missing
        // tool fails here and not as a wrong text.
        QVERIFY2(zbar.waitForFinished(20000), "zbarimg (zbar-tools) did not run");
        QCOMPARE(zbar.exitCode(), 0);
        // The tool ends its output with a newline, which trimmed removes; a test text must
        // therefore not begin or end with blanks.
        QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), text);
    }

    void refused()
    {
        QImage image(100, 100, QImage::Format_RGB32);
        image.fill(Qt::white);
        // A shared copy: drawing into image would detach it and leave blank as it was.
        const QImage blank = image;
        QVERIFY(!QrCode::print(nullptr, QRectF(0, 0, 100, 100), QStringLiteral("x"), QrCode::Low));
        QPainter painter(&image);
        // Beyond what the largest code holds.
        QVERIFY(!QrCode::print(&painter, QRectF(0, 0, 100, 100), QString(8000, QLatin1Char('x')), QrCode::High));
        painter.end();
        QCOMPARE(image, blank);
    }
};

QTEST_MAIN(tst_QrCode)
#include "tst_qrcode.moc"
