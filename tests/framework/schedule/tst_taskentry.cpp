/*
 * Checks the move-archive task: its initial state, the names for type and status numbers, and the
 * JSON payload that data() writes and setData() reads. The payload holds the two archive ids and
 * the two criteria, while id, status and times stay outside it. Input that is no JSON object
 * leaves the task untouched, whereas an object replaces the whole payload, members it lacks
 * included.
 */
#include "taskentrymovearchive.h"

#include <QtTest>

class tst_TaskEntry : public QObject
{
    Q_OBJECT

private slots:
    void fresh();
    void names_data();
    void names();
    void roundTrip();
    void setDataIgnoresNonObjects_data();
    void setDataIgnoresNonObjects();
    void setDataMissingMembers();
};

void tst_TaskEntry::fresh()
{
    const TaskEntryMoveArchive task;
    QCOMPARE(task.type(), TaskEntry::MoveArchive);
    QCOMPARE(task.status(), 0);
    QCOMPARE(TaskEntry::statusToString(task.status()), QStringLiteral("PREPARED"));
    QVERIFY(task.id().isEmpty());
    QVERIFY(task.created().isNull() && task.started().isNull() && task.finished().isNull());
    QVERIFY(task.sourceArchId().isEmpty() && task.destArchId().isEmpty());
    // Both archive ids are empty, which leaves two blanks in the middle and one at the end.
    QCOMPARE(task.description(), QStringLiteral("from  to "));
}

void tst_TaskEntry::names_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("status");
    // Each number goes to both functions. Types end at 1 and statuses at 4; beyond that the name
    // is empty.
    QTest::newRow("0") << 0 << "UNDEFINED" << "PREPARED";
    QTest::newRow("1") << 1 << "MOVE_ARCHIVE" << "PENDING";
    QTest::newRow("2") << 2 << "" << "RUNNING";
    QTest::newRow("3") << 3 << "" << "FINISHED";
    QTest::newRow("4") << 4 << "" << "ERROR";
    QTest::newRow("5") << 5 << "" << "";
    QTest::newRow("-1") << -1 << "" << "";
}

void tst_TaskEntry::names()
{
    QFETCH(int, number);
    QFETCH(QString, type);
    QFETCH(QString, status);
    QCOMPARE(TaskEntry::typeToString(number), type);
    QCOMPARE(TaskEntry::statusToString(number), status);
}

void tst_TaskEntry::roundTrip()
{
    TaskEntryMoveArchive task;
    task.setId("t1");
    task.setStatus(TaskEntry::Running);
    task.setCreated(QDateTime::currentDateTime());
    // The umlaut checks that text outside ASCII survives the way to JSON bytes and back.
    task.setSourceArchId("src ü");
    task.setDestArchId("dst");
    task.setCreatedCriteria(CCriteria("created", CCriteria::Between, QDate(2024, 1, 1), QDate(2024, 2, 1)));
    task.setModifiedCriteria(CCriteria::anyOf({CCriteria("modified", CCriteria::Greater, 5),
                                               CCriteria("owner", CCriteria::IsNull)}));
    QCOMPARE(task.description(), QStringLiteral("from src ü to dst"));

    const QByteArray payload = task.data();
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    // QJsonObject returns its keys sorted, capitals before small letters, so this order says
    // nothing about the order of writing. An id, status or creation time in the payload would show
    // up here as an extra key.
    QCOMPARE(object.keys(), (QStringList{"DestArchId", "SourceArchId", "createdCriteria", "modifiedCriteria"}));
    QVERIFY(object.value("createdCriteria").isObject());

    TaskEntryMoveArchive back;
    back.setData(payload);
    QCOMPARE(back.sourceArchId(), task.sourceArchId());
    QCOMPARE(back.destArchId(), task.destArchId());
    // compared through the criteria's own form, which is what the payload carries
    QVariantMap expected, got;
    task.createdCriteria().serialize(expected);
    back.createdCriteria().serialize(got);
    QCOMPARE(got, expected);
    // Both maps are emptied, as keys left from the first criteria would otherwise mix into the
    // second comparison.
    expected.clear();
    got.clear();
    task.modifiedCriteria().serialize(expected);
    back.modifiedCriteria().serialize(got);
    QCOMPARE(got, expected);
    // Two empty criteria would compare equal as well, so this makes sure that something was
    // carried over.
    QVERIFY(!back.modifiedCriteria().isEmpty());
    // the task's own identity and times are no part of the payload
    QVERIFY(back.id().isEmpty());
    QCOMPARE(back.status(), 0);
}

void tst_TaskEntry::setDataIgnoresNonObjects_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The array and the string are valid JSON but no objects; the other two do not parse at all.
    QTest::newRow("array") << QByteArray("[1,2]");
    QTest::newRow("not json") << QByteArray("{oops");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("string") << QByteArray("\"x\"");
}

void tst_TaskEntry::setDataIgnoresNonObjects()
{
    QFETCH(QByteArray, bytes);
    TaskEntryMoveArchive task;
    task.setSourceArchId("s");
    task.setDestArchId("d");
    task.setCreatedCriteria(CCriteria("a", CCriteria::Equal, 1));
    task.setData(bytes);
    // The values set before must survive as they were.
    QCOMPARE(task.description(), QStringLiteral("from s to d"));
    QVERIFY(!task.createdCriteria().isEmpty());
}

void tst_TaskEntry::setDataMissingMembers()
{
    TaskEntryMoveArchive task;
    task.setSourceArchId("s");
    task.setDestArchId("d");
    task.setCreatedCriteria(CCriteria("a", CCriteria::Equal, 1));
    // This is an object, so it is applied: the missing DestArchId clears "d", and createdCriteria,
    // an array instead of an object, clears the criteria.
    task.setData(R"({"SourceArchId":"s2","createdCriteria":[1]})");
    QCOMPARE(task.sourceArchId(), QStringLiteral("s2"));
    QVERIFY(task.destArchId().isEmpty());
    QVERIFY(task.createdCriteria().isEmpty());
}

QTEST_GUILESS_MAIN(tst_TaskEntry)
#include "tst_taskentry.moc"
