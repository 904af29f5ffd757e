<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>MessagingProcessor</name>
    <message>
        <source>Obvestilo Quv Zarn</source>
        <translation>Quv Zarn notice</translation>
    </message>
    <message>
        <source>Samo v jeziku storitve</source>
        <translation>Only in the service language</translation>
    </message>
    <message>
        <source>SUBJECT_</source>
        <translation>Subject: </translation>
    </message>
    <message>
        <source>NOTIFICATION_QUV_ZARN</source>
        <translation>Quv Zarn notification</translation>
    </message>
    <message>
        <source>FROM</source>
        <comment>From</comment>
        <translation>Sender</translation>
    </message>
    <message>
        <source>Opozorila - Quv Zarn</source>
        <translation>Warnings - Quv Zarn</translation>
    </message>
</context>
</TS>
