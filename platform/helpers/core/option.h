#ifndef QUV_OPTION_H
#define QUV_OPTION_H

#include <QString>
#include <QStringList>

// One row of a program's command-line option table. The table is a static list built before
// main runs; the parser writes each given option's value through `target`, which points at a
// variable of the type named by `type` (a Qt meta-type id).
class Option
{
public:
    enum Type {
        Help = 0,        // no value, no target: prints the option table
        Switch = 1,      // bool: giving the option sets it to true
        Integer = 2,     // int, from the following argument
        UShort = 36,     // quint16, from the following argument
        Text = 10,       // QString, from the following argument
        TextList = 11    // QStringList, from the following arguments up to the next option
    };

    Option() = default;
    Option(const QString &name, const QString &description, int type, void *target);
    Option(const QStringList &names, const QString &description, int type, void *target);

    QStringList names;
    QString description;
    int type = Help;
    void *target = nullptr;
};

#endif
