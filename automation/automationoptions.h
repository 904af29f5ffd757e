#ifndef QUV_AUTOMATIONOPTIONS_H
#define QUV_AUTOMATIONOPTIONS_H

#include "option.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The values of the automation program's command line, one process-wide set that the parser
// fills before anything else happens. Names follow the options.
struct AutomationOptions
{
    bool testconnection = false;
    QString ini;
    QString home;
    bool sendreceive = false;
    QString backup;
    QString restore;
    bool autobackup = false;
    bool timestamp = false;
    bool convert = false;
    bool updatesearchindex = false;
    bool recreatesearchindex = false;
    int searchindexmaxcount = 0;
    int updatetablecontextual = 0;
    int renewsupportingdata = 0;
    QString sendenvelope;
    bool updatesignaturedata = false;
    bool checkcertvalidity = false;
    quint16 taskstatusport = 0;
    QString runtask;
    bool sendreceiveparallel = false;
    bool notifications = false;
    QStringList notificationrules;
    bool externarchive = false;
    QStringList externarchiverules;
    bool enableprinting = false;
    bool showreport = false;
    bool updateexchangedb = false;
    QString runscriptproject;
    bool scriptdebug = false;
    quint16 debugport = 0;
    bool servescript = false;
    QString servescriptwait;
    QString servescriptspawner;
    bool servescriptsoap = false;
    int scriptsoapport = 0;
    bool scriptsoapskipssl = false;
    // Written by both -scriptsoapmaxservecount and -exchangemaxservecount.
    int maxservecount = -1;
    QString servescriptdbevent;
    bool serveexchange = false;
    QString serveexchangespawner;
    QString exchangeserver;
    QString exchangeproject;
    QString exchangeprotocol;
    QString exchangecompany;
    QString exchangetransfertype;
    int quitidletime = 0;
    bool quvjobhost = false;
    QString quvjobhostproject;
    QStringList quvjobhostfiles;
    QString quvjobhostfunction;
    QString quvjobhostarguments;
    QString login;
    QString connection;
    bool standby = false;
    bool ruleaction = false;
    QString ruledocumentid;
    QString ruleid;
    QString rulereceivernodes;
    int ruleflags = 0;
    QString ruleexecutiondata;
    QString serviceid;
    QString diagnosticsparameters;
    QString moveArchive;
    QString log;
    QString report;
    bool ntpblocked = false;
    QString installhttpscert;
    QString proxypassword;
    bool version = false;
};

// The process-wide values.
AutomationOptions &automationOptions();
// Back to the values before any parse (for a process that parses more than one line).
void resetAutomationOptions();
// The option table, in its fixed order, writing into automationOptions().
const QList<Option> &automationOptionTable();
// Values of number options given without a number.
QVariantMap automationOptionDefaults();

#endif
