<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>FileExport</name>
    <message>
        <source>The event log could not be written to %1: %2</source>
        <translation>Das Ereignisprotokoll konnte nicht nach %1 geschrieben werden: %2</translation>
    </message>
    <message>
        <source>The event log could not be read from the store; nothing was written to %1</source>
        <translation>Das Ereignisprotokoll konnte nicht aus dem Speicher gelesen werden; nach %1 wurde nichts geschrieben</translation>
    </message>
</context>
<context>
    <name>NoticeFloodBound</name>
    <message numerus="yes">
        <source>%n more notice</source>
        <translation>
            <numerusform>%n weitere Meldung</numerusform>
            <numerusform>%n weitere Meldungen</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n more notices</source>
        <translation>
            <numerusform>%n weitere Meldung</numerusform>
            <numerusform>%n weitere Meldungen</numerusform>
        </translation>
    </message>
    <message>
        <source>From %1</source>
        <translation>Von %1</translation>
    </message>
    <message>
        <source>From %1 and %2</source>
        <translation>Von %1 und %2</translation>
    </message>
    <message numerus="yes">
        <source>From %1 and more than %n others</source>
        <translation>
            <numerusform>Von %1 und mehr als %n weiteren</numerusform>
            <numerusform>Von %1 und mehr als %n weiteren</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>From %1 and %n other</source>
        <translation>
            <numerusform>Von %1 und %n weiteren</numerusform>
            <numerusform>Von %1 und %n weiteren</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>From %1 and %n others</source>
        <translation>
            <numerusform>Von %1 und %n weiteren</numerusform>
            <numerusform>Von %1 und %n weiteren</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>PresenceText</name>
    <message>
        <source>Available</source>
        <translation>Verfügbar</translation>
    </message>
    <message>
        <source>Away</source>
        <translation>Abwesend</translation>
    </message>
    <message>
        <source>Free to chat</source>
        <translation>Bereit zum Chatten</translation>
    </message>
    <message>
        <source>Busy</source>
        <translation>Beschäftigt</translation>
    </message>
    <message>
        <source>Extended away</source>
        <translation>Länger abwesend</translation>
    </message>
</context>
<context>
    <name>TlsTrust</name>
    <message>
        <source>it has expired</source>
        <translation>es ist abgelaufen</translation>
    </message>
    <message>
        <source>it is not valid yet</source>
        <translation>es ist noch nicht gültig</translation>
    </message>
    <message>
        <source>it is for another name</source>
        <translation>es gilt für einen anderen Namen</translation>
    </message>
    <message>
        <source>it is self-signed</source>
        <translation>es ist selbst signiert</translation>
    </message>
    <message>
        <source>it is issued by an unknown authority</source>
        <translation>es wurde von einer unbekannten Zertifizierungsstelle ausgestellt</translation>
    </message>
    <message>
        <source>it has been revoked</source>
        <translation>es wurde widerrufen</translation>
    </message>
    <message>
        <source>the server showed none</source>
        <translation>der Server hat keines vorgelegt</translation>
    </message>
</context>
<context>
    <name>gw::AccountWindow</name>
    <message>
        <source>Account</source>
        <translation>Konto</translation>
    </message>
</context>
<context>
    <name>gw::BuddyTableModel</name>
    <message>
        <source>Notify</source>
        <translation>Benachrichtigen</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Benutzername</translation>
    </message>
</context>
<context>
    <name>gw::CommandLine</name>
    <message>
        <source>Carries out the command NAME of the tray menu.</source>
        <translation>Führt den Befehl NAME des Menüs im Systembereich aus.</translation>
    </message>
    <message>
        <source>--open does not go with --export-log</source>
        <translation>--open lässt sich nicht mit --export-log verbinden</translation>
    </message>
    <message>
        <source>--open is given more than once</source>
        <translation>--open ist mehr als einmal angegeben</translation>
    </message>
    <message>
        <source>--open: unknown command </source>
        <translation>--open: unbekannter Befehl </translation>
    </message>
</context>
<context>
    <name>gw::DesktopNotificationService</name>
    <message>
        <source>Show</source>
        <translation>Anzeigen</translation>
    </message>
</context>
<context>
    <name>gw::EventTableModel</name>
    <message>
        <source>Buddy Name</source>
        <translation>Kontaktname</translation>
    </message>
    <message>
        <source>Event Details</source>
        <translation>Ereignis</translation>
    </message>
    <message>
        <source>Date/Time</source>
        <translation>Datum/Uhrzeit</translation>
    </message>
</context>
<context>
    <name>gw::GWAppDelegate</name>
    <message>
        <source>Preferences</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Sign In</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Log...</source>
        <translation>Protokoll...</translation>
    </message>
    <message>
        <source>Timeline...</source>
        <translation>Zeitleiste...</translation>
    </message>
    <message>
        <source>Notifications...</source>
        <translation>Benachrichtigungen...</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Logged in as %1</source>
        <translation>Angemeldet als %1</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>Abmelden</translation>
    </message>
    <message>
        <source>Invalid username</source>
        <translation>Ungültiger Benutzername</translation>
    </message>
    <message>
        <source>Before you can log in, you must first set your username in the application preferences</source>
        <translation>Bevor Sie sich anmelden können, müssen Sie in den Einstellungen des Programms Ihren Benutzernamen eintragen</translation>
    </message>
    <message>
        <source>Online as %1</source>
        <translation>Angemeldet als %1</translation>
    </message>
    <message>
        <source>No longer online</source>
        <translation>Nicht mehr angemeldet</translation>
    </message>
    <message>
        <source>Signon failed!</source>
        <translation>Anmeldung fehlgeschlagen!</translation>
    </message>
    <message>
        <source>%1 is now online</source>
        <translation>%1 ist jetzt online</translation>
    </message>
    <message>
        <source>%1 is now offline</source>
        <translation>%1 ist jetzt offline</translation>
    </message>
    <message>
        <source>%1 is typing...</source>
        <translation>%1 schreibt...</translation>
    </message>
    <message>
        <source>%1 paused typing</source>
        <translation>%1 schreibt nicht mehr</translation>
    </message>
    <message>
        <source>Certificate not trusted</source>
        <translation>Zertifikat nicht vertrauenswürdig</translation>
    </message>
    <message>
        <source>The server for %1 showed a certificate that cannot be verified: %2.</source>
        <translation>Der Server für %1 hat ein Zertifikat vorgelegt, das sich nicht überprüfen lässt: %2.</translation>
    </message>
    <message>
        <source>SHA-256 fingerprint:
%1

Trust it only if it is your own server&apos;s certificate.</source>
        <translation>SHA-256-Fingerabdruck:
%1

Vertrauen Sie ihm nur, wenn es das Zertifikat Ihres eigenen Servers ist.</translation>
    </message>
    <message>
        <source>Trust This Certificate</source>
        <translation>Diesem Zertifikat vertrauen</translation>
    </message>
    <message>
        <source>Password not remembered</source>
        <translation>Passwort nicht gespeichert</translation>
    </message>
    <message>
        <source>Welcome to Glimwatch</source>
        <translation>Willkommen bei Glimwatch</translation>
    </message>
    <message>
        <source>Glimwatch is in the system tray: open its menu and choose Preferences to sign in.</source>
        <translation>Glimwatch ist im Systembereich der Kontrollleiste: Öffnen Sie sein Menü und wählen Sie Einstellungen, um sich anzumelden.</translation>
    </message>
    <message>
        <source>Glimwatch has no tray icon here</source>
        <translation>Glimwatch hat hier kein Symbol im Systembereich</translation>
    </message>
    <message>
        <source>This desktop shows no system tray. Glimwatch&apos;s commands (Preferences, Sign In, Log, Timeline, Quit...) are in the menu of its entry in the applications list.</source>
        <translation>Diese Arbeitsumgebung zeigt keinen Systembereich. Die Befehle von Glimwatch (Einstellungen, Anmelden, Protokoll, Zeitleiste, Beenden …) finden Sie im Menü seines Eintrags in der Anwendungsliste.</translation>
    </message>
    <message>
        <source>wrong password</source>
        <translation>falsches Passwort</translation>
    </message>
    <message>
        <source>no encryption offered</source>
        <translation>keine Verschlüsselung angeboten</translation>
    </message>
    <message>
        <source>certificate refused</source>
        <translation>Zertifikat abgelehnt</translation>
    </message>
    <message>
        <source>server not reached</source>
        <translation>Server nicht erreicht</translation>
    </message>
    <message>
        <source>connection lost</source>
        <translation>Verbindung verloren</translation>
    </message>
    <message>
        <source>Not signed in: </source>
        <translation>Nicht angemeldet: </translation>
    </message>
</context>
<context>
    <name>gw::GWNotifications</name>
    <message>
        <source>Buddy Online</source>
        <translation>Kontakt online</translation>
    </message>
    <message>
        <source>Buddy Offline</source>
        <translation>Kontakt offline</translation>
    </message>
    <message>
        <source>Message Received</source>
        <translation>Nachricht erhalten</translation>
    </message>
    <message>
        <source>Signed Online</source>
        <translation>Angemeldet</translation>
    </message>
    <message>
        <source>Signed Offline</source>
        <translation>Abgemeldet</translation>
    </message>
    <message>
        <source>Signon Failed</source>
        <translation>Anmeldung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Typing</source>
        <translation>Schreibt</translation>
    </message>
    <message>
        <source>Stopped Typing</source>
        <translation>Schreibt nicht mehr</translation>
    </message>
</context>
<context>
    <name>gw::GWPreferences</name>
    <message>
        <source>The password can&apos;t be kept in the Secret Service and is remembered only until Glimwatch quits.</source>
        <translation>Das Passwort lässt sich nicht im Schlüsselbund (Secret Service) ablegen und wird nur bis zum Beenden von Glimwatch behalten.</translation>
    </message>
    <message>
        <source>The password can&apos;t be kept in the Secret Service and is remembered only until Glimwatch quits. (%1)</source>
        <translation>Das Passwort lässt sich nicht im Schlüsselbund (Secret Service) ablegen und wird nur bis zum Beenden von Glimwatch behalten. (%1)</translation>
    </message>
</context>
<context>
    <name>gw::LogWindow</name>
    <message>
        <source>Export...</source>
        <translation>Exportieren...</translation>
    </message>
    <message>
        <source>Event Log</source>
        <translation>Ereignisprotokoll</translation>
    </message>
    <message>
        <source>Search</source>
        <translation>Suchen</translation>
    </message>
    <message>
        <source>Search events</source>
        <translation>Ereignisse durchsuchen</translation>
    </message>
    <message>
        <source>Shows only the events whose buddy name or details contain these words. Escape clears it.</source>
        <translation>Zeigt nur die Ereignisse, deren Kontaktname oder Text diese Wörter enthält. Escape leert das Feld.</translation>
    </message>
    <message>
        <source>Kind of events</source>
        <translation>Art der Ereignisse</translation>
    </message>
    <message>
        <source>Shows only the events of this kind.</source>
        <translation>Zeigt nur die Ereignisse dieser Art.</translation>
    </message>
    <message>
        <source>All</source>
        <translation>Alle</translation>
    </message>
    <message>
        <source>Online and offline</source>
        <translation>Online und offline</translation>
    </message>
    <message>
        <source>Messages</source>
        <translation>Nachrichten</translation>
    </message>
    <message>
        <source>Typing</source>
        <translation>Schreiben</translation>
    </message>
    <message>
        <source>Events</source>
        <translation>Ereignisse</translation>
    </message>
    <message>
        <source>The events of the account, oldest first. Delete removes the selected ones.</source>
        <translation>Die Ereignisse des Kontos, die ältesten zuerst. Entf löscht die ausgewählten.</translation>
    </message>
    <message>
        <source>Columns</source>
        <translation>Spalten</translation>
    </message>
    <message>
        <source>Position in the event log</source>
        <translation>Position im Ereignisprotokoll</translation>
    </message>
    <message>
        <source>Export Event Log</source>
        <translation>Ereignisprotokoll exportieren</translation>
    </message>
    <message>
        <source>Export Failed</source>
        <translation>Export fehlgeschlagen</translation>
    </message>
    <message>
        <source>An export of the event log is already running.</source>
        <translation>Es läuft bereits ein Export des Ereignisprotokolls.</translation>
    </message>
    <message>
        <source>Exporting the event log...</source>
        <translation>Das Ereignisprotokoll wird exportiert …</translation>
    </message>
</context>
<context>
    <name>gw::NotificationsWindow</name>
    <message>
        <source>Check boxes next to buddies about whom you would like to be notified</source>
        <translation>Kreuzen Sie die Kontakte an, über die Sie benachrichtigt werden möchten</translation>
    </message>
    <message>
        <source>Buddies</source>
        <translation>Kontakte</translation>
    </message>
    <message>
        <source>Columns</source>
        <translation>Spalten</translation>
    </message>
    <message>
        <source>Notification Preferences</source>
        <translation>Benachrichtigungseinstellungen</translation>
    </message>
</context>
<context>
    <name>gw::PreferencesWindow</name>
    <message>
        <source>Username:</source>
        <translation>Benutzername:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>Sign-In upon application launch</source>
        <translation>Beim Programmstart anmelden</translation>
    </message>
    <message>
        <source>Start automatically at login</source>
        <translation>Bei der Sitzungsanmeldung automatisch starten</translation>
    </message>
    <message>
        <source>Automatically reconnect after 60 seconds</source>
        <translation>Nach 60 Sekunden automatisch neu verbinden</translation>
    </message>
    <message>
        <source>Notify when a new message is received</source>
        <translation>Bei neuen Nachrichten benachrichtigen</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>Preferences</source>
        <translation>Einstellungen</translation>
    </message>
</context>
<context>
    <name>gw::TimelineView</name>
    <message>
        <source>Timeline</source>
        <translation>Zeitleiste</translation>
    </message>
    <message>
        <source>Buddies online by day</source>
        <translation>Kontakte online nach Tag</translation>
    </message>
    <message>
        <source>Days shown</source>
        <translation>Gezeigte Tage</translation>
    </message>
    <message>
        <source>Buddies shown</source>
        <translation>Gezeigte Kontakte</translation>
    </message>
    <message>
        <source>Last seen</source>
        <translation>Zuletzt gesehen</translation>
    </message>
    <message>
        <source>never seen</source>
        <translation>nie gesehen</translation>
    </message>
    <message>
        <source>online now</source>
        <translation>jetzt online</translation>
    </message>
    <message>
        <source>%1: never seen online</source>
        <translation>%1: nie online gesehen</translation>
    </message>
    <message>
        <source>%1: online now</source>
        <translation>%1: jetzt online</translation>
    </message>
    <message>
        <source>%1: online now (%2)</source>
        <translation>%1: jetzt online (%2)</translation>
    </message>
    <message>
        <source>%1: last seen %2</source>
        <translation>%1: zuletzt gesehen %2</translation>
    </message>
    <message>
        <source>%1: %2 h %3 min online</source>
        <translation>%1: %2 Std. %3 Min. online</translation>
    </message>
    <message>
        <source>Buddy</source>
        <translation>Kontakt</translation>
    </message>
    <message>
        <source>When each buddy was online over the days shown. Up and Down move between the buddies, Left and Right an hour, Page Up and Page Down a day, Home to the first day, End to now.</source>
        <translation>Wann jeder Kontakt an den gezeigten Tagen online war. Auf und Ab wechseln zwischen den Kontakten, Links und Rechts gehen eine Stunde weiter, Bild auf und Bild ab einen Tag, Pos1 zum ersten Tag, Ende zu jetzt.</translation>
    </message>
    <message>
        <source>Online since %1</source>
        <translation>Online seit %1</translation>
    </message>
    <message>
        <source>Online from %1 to %2</source>
        <translation>Online von %1 bis %2</translation>
    </message>
    <message>
        <source>last seen %1</source>
        <translation>zuletzt gesehen %1</translation>
    </message>
    <message>
        <source>now</source>
        <translation>jetzt</translation>
    </message>
    <message>
        <source>%1: not online</source>
        <translation>%1: nicht online</translation>
    </message>
    <message>
        <source>%1: online %2</source>
        <translation>%1: online %2</translation>
    </message>
</context>
<context>
    <name>gw::TimelineWindow</name>
    <message>
        <source>Timeline</source>
        <translation>Zeitleiste</translation>
    </message>
</context>
</TS>
