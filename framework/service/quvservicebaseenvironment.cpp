// What the settings hand to the process beyond themselves: the environment, the translations
// and the script debugger's arguments.
#include "quvservicebase.h"
#include "quvservicebase_p.h"

#include "inisettingscheck.h"
#include "inisettingsex.h"
#include "localization.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QLibraryInfo>
#include <QTranslator>
#include <QtDebug>

namespace {

const char TranslationsDirectory[] = "/usr/local/lib64/quv/translations";

// Entries of "envCount" and "passwordEnvCount" beyond any environment a service is given.
const int MaxEnvironmentEntries = 10000;

} // namespace

QString QUVServiceBase::expandEnvironmentValue(const QString &value, const QMap<QString, QString> &variables)
{
    static const QRegularExpression reference(QStringLiteral("(%([^%]+)%)"));
    QString result;
    int position = 0;
    // One pass over the entry's own text: what a reference brings in is not searched again,
    // so a value that holds a reference to itself cannot grow without end.
    QRegularExpressionMatchIterator it = reference.globalMatch(value);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += value.mid(position, match.capturedStart() - position);
        result += variables.value(match.captured(2));
        position = match.capturedEnd();
    }
    result += value.mid(position);
    return result;
}

void QUVServiceBase::setEnvironment()
{
    if (!m_bEnvironmentTaken) {
        const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : environment.keys())
            m_startEnvironment.insert(name, environment.value(name));
        m_bEnvironmentTaken = true;
    }
    QMap<QString, QString> variables = m_startEnvironment;
    if (m_commonIni)
        applyEnvironment(m_commonIni.data(), variables);
    if (m_specialIni)
        applyEnvironment(m_specialIni.data(), variables);
}

void QUVServiceBase::setEnvironment(IniSettingsEx *ini)
{
    if (!m_bEnvironmentTaken) {
        setEnvironment();
        return;
    }
    QMap<QString, QString> variables = m_startEnvironment;
    applyEnvironment(ini, variables);
}

void QUVServiceBase::applyEnvironment(IniSettingsEx *ini, QMap<QString, QString> &variables)
{
    if (!ini)
        return;
    // Each count is a loop over keys of the file: one past any real list would hold the start
    // for as long as it counts.
    const IniSettingsCheck check(ini);
    const int count = check.integerOr(QStringLiteral("envCount"), 0, MaxEnvironmentEntries, 0);
    qDebug() << "QUVServiceBase::setEnvironment(): env count " << count;
    for (int i = 1; i <= count; ++i)
        applyEnvironmentEntry(ini->value(QStringLiteral("env") + QString::number(i)), true, variables);
    const int passwordCount = check.integerOr(QStringLiteral("passwordEnvCount"), 0, MaxEnvironmentEntries, 0);
    qDebug() << "QUVServiceBase::setEnvironment(): pwd env count " << passwordCount;
    for (int i = 1; i <= passwordCount; ++i)
        applyEnvironmentEntry(ini->encryptedValue(QStringLiteral("passwordEnv") + QString::number(i)), false, variables);
}

void QUVServiceBase::applyEnvironmentEntry(const QString &line, bool logIt, QMap<QString, QString> &variables)
{
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) {
        if (logIt && !line.isEmpty())
            qDebug().noquote() << "QUVServiceBase::setEnvironment(): no variable name in " + line;
        return;
    }
    const QString name = line.left(eq);
    // The value is everything after the first "=": values such as "-Dkey=value" stay whole.
    const QString value = expandEnvironmentValue(line.mid(eq + 1), variables);
    if (logIt)
        qDebug().noquote() << "QUVServiceBase::setEnvironment(): " + name + " = " + line.mid(eq + 1);
    if (!qputenv(name.toLocal8Bit().constData(), value.toLocal8Bit()))
        qDebug("QUVServiceBase::setEnvironment(): _putenv failed");
    variables.insert(name, value);
}

void QUVServiceBase::loadTranslations()
{
    qDebug("QUVServiceBase::loadTranslations(): begin");
    ensureCommonIni();
    const QString configured = m_commonIni->value(QStringLiteral("language")).trimmed().toLower();
    // The texts are keys; without a language they would be shown as such, so English it is.
    const QString language = configured.isEmpty() ? QStringLiteral("en") : configured;
    Localization::setLocale(configured);
    const QStringList folders = translationFolders();
    // Qt's own texts are English already: there is no Qt translation to English to load.
    if (language != QLatin1String("en")
        && !loadTranslationFile(QStringLiteral("qt_") + language + QStringLiteral(".qm"), folders.first()))
        loadTranslationFile(QStringLiteral("qt_") + language + QStringLiteral(".qm"),
                            QLibraryInfo::location(QLibraryInfo::TranslationsPath));
    if (!loadOwnTranslation(language, folders) && language != QLatin1String("en")) {
        qWarning().noquote() << "QUVServiceBase::loadTranslations(): no translation for the language " + language
                                    + "; the texts are shown in English";
        loadOwnTranslation(QStringLiteral("en"), folders);
    }
    qDebug("QUVServiceBase::loadTranslations(): end");
}

// The folder the common settings name (a build's own) or else the installation's, then the
// translations folder beside the program's own folder, where a build puts them.
QStringList QUVServiceBase::translationFolders() const
{
    QStringList folders{m_commonIni->value(QStringLiteral("translationsPath"), QString::fromLatin1(TranslationsDirectory))};
    const QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../translations"));
    if (!QCoreApplication::applicationDirPath().isEmpty() && !folders.contains(beside))
        folders.append(beside);
    return folders;
}

bool QUVServiceBase::loadOwnTranslation(const QString &language, const QStringList &folders)
{
    const QString fileName = QStringLiteral("quv4_") + language + QStringLiteral(".qm");
    for (const QString &folder : folders) {
        if (QFileInfo::exists(folder + QLatin1Char('/') + fileName) && loadTranslationFile(fileName, folder))
            return true;
    }
    qWarning().noquote() << "QUVServiceBase::loadTranslations(): " + fileName + " is in none of " + folders.join(QStringLiteral(", "));
    return false;
}

bool QUVServiceBase::loadTranslationFile(const QString &fileName, const QString &folder)
{
    auto *translator = new QTranslator(m_application ? static_cast<QObject *>(m_application) : this);
    translator->setObjectName(fileName);
    if (!translator->load(fileName, folder)) {
        qWarning().noquote() << "QUVServiceBase::loadTranslationFile(): " + folder + QLatin1Char('/') + fileName
                                    + " could not be loaded";
        delete translator;
        return false;
    }
    qDebug("QUVServiceBase::loadTranslationFile(): before install translator");
    QCoreApplication::installTranslator(translator);
    qDebug().noquote() << "QUVServiceBase::loadTranslationFile(): " + fileName + " loaded";
    return true;
}

void QUVServiceBase::setScriptDebug(bool on, int port)
{
    m_bScriptDebug = on;
    m_iDebugPort = port;
}

void QUVServiceBase::runScriptProjectFromDisk(const QString &path)
{
    m_qsScriptProjectPath = path;
}

QStringList QUVServiceBase::scriptDebugArguments() const
{
    QStringList arguments;
    if (m_bScriptDebug)
        arguments << QStringLiteral("-scriptdebug");
    if (m_iDebugPort > 0)
        arguments << QStringLiteral("-debugport") << QString::number(m_iDebugPort);
    if (!m_qsScriptProjectPath.isEmpty())
        arguments << QStringLiteral("-runscriptproject") << m_qsScriptProjectPath;
    return arguments;
}
