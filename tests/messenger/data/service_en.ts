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
</context>
</TS>
