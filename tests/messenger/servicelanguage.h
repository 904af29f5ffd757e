/*
 * Installs the service's translation for as long as a ServiceLanguage object lives: the
 * constructor loads and installs it when asked, and the destructor takes it out again only if
 * installing it succeeded.
 */
#ifndef QUV_SERVICELANGUAGE_H
#define QUV_SERVICELANGUAGE_H

#include <QCoreApplication>
#include <QTranslator>
#include <QtTest>

// The service's own language, as the framework installs it at start.
struct ServiceLanguage
{
    QTranslator translator;
    bool installed = false;
    explicit ServiceLanguage(bool on)
    {
        if (on) {
            QVERIFY(translator.load(QStringLiteral(MESSENGER_SERVICE_QM)));
            installed = QCoreApplication::installTranslator(&translator);
            QVERIFY(installed);
        }
    }
    ~ServiceLanguage()
    {
        if (installed)
            QCoreApplication::removeTranslator(&translator);
    }
};

#endif
