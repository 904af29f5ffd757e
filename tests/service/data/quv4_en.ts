<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>QUVServiceBase</name>
    <message>
        <source>FAILED_TO_CONNECT_TO_DATABASE_%1</source>
        <comment>Could not connect to the database: %1</comment>
        <translation>Could not connect to the database: %1</translation>
    </message>
</context>
</TS>
