<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>CAuditLogFieldChangeBase</name>
    <message><source>ADDED</source><comment>Added</comment><translation>Hinzugefügt</translation></message>
    <message><source>CHANGED</source><comment>Changed</comment><translation>Geändert</translation></message>
    <message><source>REMOVED</source><comment>Removed</comment><translation>Entfernt</translation></message>
    <message><source>SET</source><comment>Set</comment><translation>Gesetzt</translation></message>
    <message><source>MOVED</source><comment>Moved</comment><translation>Verschoben</translation></message>
</context>
<context>
    <name>CDocumentAction</name>
    <message><source>INITIALED</source><translation>ABGEZEICHNET</translation></message>
    <message><source>INSERTED_CONTENT</source><translation>ABGEZEICHNET</translation></message>
    <message><source>USERS_NOTIFIED</source><translation>BENUTZER_BENACHRICHTIGT</translation></message>
</context>
</TS>
