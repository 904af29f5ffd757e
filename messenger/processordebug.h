#ifndef PROCESSORDEBUG_H
#define PROCESSORDEBUG_H

#include <QLoggingCategory>
#include <QtDebug>

// A plain qDebug builds its text even when the debug level is off; in the loops of the runs,
// over thousands of files, those texts cost about as much as the moves they describe.
#define PROCESSOR_DEBUG                                                                                  \
    for (bool debugOn_ = QLoggingCategory::defaultCategory()->isDebugEnabled(); debugOn_; debugOn_ = false) \
    qDebug

#endif
