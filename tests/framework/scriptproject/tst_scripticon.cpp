/*
 * Checks what the script function loadIcon returns for an image, for bytes that are no image and
 * for a path the loader does not know. Each data row names a path; the test fills an in-memory
 * loader, hands it to a CScriptEngine, evaluates the call as script text and looks at the QIcon
 * that comes back.
 */
#include "cscriptengine.h"
#include "scriptprojectloader.h"

#include <QBuffer>
#include <QImage>
#include <QScriptEngine>
#include <QtTest>

namespace {

class IconLoader : public ScriptProjectLoader
{
public:
    QString projectName() const override { return QStringLiteral("icons"); }
    QStringList codeFiles(int) const override { return QStringList(); }
    QStringList webCodeFiles() const override { return QStringList(); }
    QStringList translatorQmFiles() const override { return QStringList(); }
    // QMap::value gives an empty array for an unknown path, which is all the "missing" row needs.
    QByteArray loadFile(const QString &path) override { return files.value(path); }
    QMap<QString, QByteArray> files;
};

} // namespace

// With a GUI application, as in programs that show icons, loadIcon makes real icons.
class tst_ScriptIcon : public QObject
{
    Q_OBJECT

private slots:
    void iconFromProjectFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("null");
        QTest::newRow("png") << "i.png" << false;
        QTest::newRow("not an image") << "text.txt" << true;
        QTest::newRow("missing") << "none.png" << true;
    }

    void iconFromProjectFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, null);
        IconLoader loader;
        QImage image(8, 8, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(image.save(&buffer, "PNG"));
        loader.files.insert("i.png", buffer.data());
        loader.files.insert("text.txt", "plain text");
        // The loader is declared before the engine that gets its address, so it is destroyed after
        // it.
        CScriptEngine engine("company", nullptr, &loader);
        const QIcon icon = engine.engine()->evaluate("loadIcon('" + path + "')").toVariant().value<QIcon>();
        QCOMPARE(icon.isNull(), null);
    }
};

QTEST_MAIN(tst_ScriptIcon)
#include "tst_scripticon.moc"
