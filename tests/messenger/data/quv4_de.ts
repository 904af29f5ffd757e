<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>MessagingProcessor</name>
    <message>
        <source>Obvestilo Quv Zarn</source>
        <translation>Quv-Zarn-Benachrichtigung</translation>
    </message>
    <message numerus="yes">
        <source>%n new notices</source>
        <translation>
            <numerusform>%n neue Meldung</numerusform>
            <numerusform>%n neue Meldungen</numerusform>
        </translation>
    </message>
    <message>
        <source>Opozorila - Quv Zarn</source>
        <translation>Warnungen - Quv Zarn</translation>
    </message>
    <message>
        <source>Število opozoril: %1</source>
        <translation>Anzahl der Warnungen: %1</translation>
    </message>
    <message>
        <source>Zadeva: </source>
        <translation>Betreff: </translation>
    </message>
</context>
</TS>
