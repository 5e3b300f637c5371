<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>StatusPresentation</name>
    <message>
        <source>Tovan is stopped</source>
        <translation>Tovan ist angehalten</translation>
    </message>
    <message>
        <source>Tovan is starting…</source>
        <translation>Tovan startet …</translation>
    </message>
    <message>
        <source>Tovan is running</source>
        <translation>Tovan läuft</translation>
    </message>
    <message>
        <source>Tovan has stopped</source>
        <translation>Tovan wurde beendet</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>Angehalten</translation>
    </message>
    <message>
        <source>Starting</source>
        <translation>Startet</translation>
    </message>
    <message>
        <source>Running</source>
        <translation>Läuft</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Relay</source>
        <translation>Relay</translation>
    </message>
    <message>
        <source>Not configured</source>
        <translation>Nicht eingerichtet</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>%1 device</source>
        <translation>%1 Gerät</translation>
    </message>
    <message>
        <source>%1 devices</source>
        <translation>%1 Geräte</translation>
    </message>
    <message>
        <source>%1 Sessions</source>
        <translation>%1 Sitzungen</translation>
    </message>
    <message>
        <source>This system cannot be kept awake: it has no login manager (logind) to ask.</source>
        <translation>Dieses System kann nicht wach gehalten werden: Es hat keine Anmeldeverwaltung (logind), die es darum bitten könnte.</translation>
    </message>
    <message>
        <source>Tovan is updated with the rest of this computer’s software: by its software updates, or by sudo apt upgrade.</source>
        <translation>Tovan wird mit der übrigen Software dieses Computers aktualisiert: über dessen Softwareaktualisierung oder mit sudo apt upgrade.</translation>
    </message>
    <message>
        <source>This copy of Tovan was built from source. To update it, run git pull in its folder and build it again.</source>
        <translation>Diese Tovan-Kopie wurde aus dem Quellcode gebaut. Zum Aktualisieren führen Sie in ihrem Ordner git pull aus und bauen sie neu.</translation>
    </message>
</context>
<context>
    <name>TovanServerApp</name>
    <message>
        <source>Tovan</source>
        <translation>Tovan</translation>
    </message>
    <message>
        <source>Tovan is already running</source>
        <translation>Tovan läuft bereits</translation>
    </message>
    <message>
        <source>Another instance of Tovan Server is active. Only one instance can run at a time.</source>
        <translation>Eine andere Instanz von Tovan Server ist aktiv. Es kann immer nur eine Instanz laufen.</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
</context>
<context>
    <name>tovan::AgentBackendRow</name>
    <message>
        <source>Update Cursor Agent to the latest release? This runs cursor-agent update and may download software.</source>
        <translation>Cursor Agent auf die neueste Version aktualisieren? Dazu wird cursor-agent update ausgeführt, das Software herunterladen kann.</translation>
    </message>
    <message>
        <source>Update Claude Code to the latest release? This runs claude update and may download software.</source>
        <translation>Claude Code auf die neueste Version aktualisieren? Dazu wird claude update ausgeführt, das Software herunterladen kann.</translation>
    </message>
    <message>
        <source>Update…</source>
        <translation>Aktualisieren …</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Bereit</translation>
    </message>
    <message>
        <source>Install %1 CLI</source>
        <translation>%1-CLI installieren</translation>
    </message>
    <message>
        <source>Add API key</source>
        <translation>API-Schlüssel hinzufügen</translation>
    </message>
    <message>
        <source>Looked in: %1</source>
        <translation>Gesucht in: %1</translation>
    </message>
    <message>
        <source>Not logged in</source>
        <translation>Nicht angemeldet</translation>
    </message>
    <message>
        <source>Run “claude auth login” in a terminal, then open this view again.</source>
        <translation>Führen Sie „claude auth login“ in einem Terminal aus und öffnen Sie diese Ansicht dann erneut.</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>How to install and log in: %1</source>
        <translation>So installieren und melden Sie sich an: %1</translation>
    </message>
</context>
<context>
    <name>tovan::DashboardWindow</name>
    <message>
        <source>Tovan</source>
        <translation>Tovan</translation>
    </message>
    <message>
        <source>Overview</source>
        <translation>Übersicht</translation>
    </message>
    <message>
        <source>Health</source>
        <translation>Zustand</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Quit Tovan?</source>
        <translation>Tovan beenden?</translation>
    </message>
    <message>
        <source>There is no system tray, so this window is how Tovan runs. Quitting stops the server and your phones cannot connect until Tovan is started again.</source>
        <translation>Es gibt keine Kontrollleiste, daher läuft Tovan in diesem Fenster. Beenden hält den Server an, und Ihre Telefone können sich erst wieder verbinden, wenn Tovan neu gestartet wird.</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Keep Running</source>
        <translation>Weiter ausführen</translation>
    </message>
</context>
<context>
    <name>tovan::DesktopInterface</name>
    <message>
        <source>Tovan %1 is available: %2</source>
        <translation>Tovan %1 ist verfügbar: %2</translation>
    </message>
    <message>
        <source>Tovan is up to date.</source>
        <translation>Tovan ist auf dem neuesten Stand.</translation>
    </message>
    <message>
        <source>Check for Updates</source>
        <translation>Nach Aktualisierungen suchen</translation>
    </message>
    <message>
        <source>The update site could not be reached: %1</source>
        <translation>Die Aktualisierungsseite ist nicht erreichbar: %1</translation>
    </message>
    <message>
        <source>The update site’s answer could not be read.</source>
        <translation>Die Antwort der Aktualisierungsseite konnte nicht gelesen werden.</translation>
    </message>
</context>
<context>
    <name>tovan::ElidedLabel</name>
    <message>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
</context>
<context>
    <name>tovan::HealthTab</name>
    <message>
        <source>Agent</source>
        <translation>Agent</translation>
    </message>
    <message>
        <source>Terminal</source>
        <translation>Terminal</translation>
    </message>
</context>
<context>
    <name>tovan::OverviewTab</name>
    <message>
        <source>Server</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>Paired Devices</source>
        <translation>Gekoppelte Geräte</translation>
    </message>
    <message>
        <source>Pair</source>
        <translation>Koppeln</translation>
    </message>
    <message>
        <source>Loading paired devices…</source>
        <translation>Gekoppelte Geräte werden geladen …</translation>
    </message>
    <message>
        <source>No devices paired</source>
        <translation>Keine Geräte gekoppelt</translation>
    </message>
    <message>
        <source>Unpair Device</source>
        <translation>Gerät entkoppeln</translation>
    </message>
</context>
<context>
    <name>tovan::PairedDeviceRow</name>
    <message>
        <source>Your iPhone</source>
        <translation>Ihr iPhone</translation>
    </message>
    <message>
        <source>Unpair device</source>
        <translation>Gerät entkoppeln</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <source>Unpair Device</source>
        <translation>Gerät entkoppeln</translation>
    </message>
    <message>
        <source>This device will need to be paired again to reconnect.</source>
        <translation>Dieses Gerät muss erneut gekoppelt werden, um sich wieder zu verbinden.</translation>
    </message>
    <message>
        <source>Unpair</source>
        <translation>Entkoppeln</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Device identifier</source>
        <translation>Gerätekennung</translation>
    </message>
</context>
<context>
    <name>tovan::PairingWindow</name>
    <message>
        <source>Pair Mobile App</source>
        <translation>Mobile App koppeln</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Start the server to pair devices.</source>
        <translation>Starten Sie den Server, um Geräte zu koppeln.</translation>
    </message>
    <message>
        <source>Paired</source>
        <translation>Gekoppelt</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>Pairing Code</source>
        <translation>Kopplungscode</translation>
    </message>
    <message>
        <source>Pairing QR code</source>
        <translation>QR-Code zum Koppeln</translation>
    </message>
    <message>
        <source>Generate New Code</source>
        <translation>Neuen Code erzeugen</translation>
    </message>
    <message>
        <source>Pairing failed: this computer could not save it. Generate a new code to try again.</source>
        <translation>Koppeln fehlgeschlagen: Dieser Computer konnte die Kopplung nicht speichern. Erzeugen Sie einen neuen Code, um es erneut zu versuchen.</translation>
    </message>
    <message>
        <source>Wrong codes came from %1. Someone there may be guessing.</source>
        <translation>Falsche Codes kamen von %1. Dort versucht möglicherweise jemand, den Code zu erraten.</translation>
    </message>
    <message>
        <source>Generating pairing code…</source>
        <translation>Kopplungscode wird erzeugt …</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Erneut versuchen</translation>
    </message>
    <message>
        <source>Start Server</source>
        <translation>Server starten</translation>
    </message>
</context>
<context>
    <name>tovan::ServerSetupFlow</name>
    <message>
        <source>Tovan can check for updates in the background. You’ll be prompted before anything is installed.</source>
        <translation>Tovan kann im Hintergrund nach Aktualisierungen suchen. Sie werden gefragt, bevor etwas installiert wird.</translation>
    </message>
    <message>
        <source>Tovan can check %1 for updates in the background. You’ll be prompted before anything is installed.</source>
        <translation>Tovan kann im Hintergrund auf %1 nach Aktualisierungen suchen. Sie werden gefragt, bevor etwas installiert wird.</translation>
    </message>
    <message>
        <source>Tovan lives in your system tray</source>
        <translation>Tovan wohnt in Ihrer Kontrollleiste</translation>
    </message>
    <message>
        <source>Tovan lives in its dashboard window</source>
        <translation>Tovan wohnt in seinem Übersichtsfenster</translation>
    </message>
    <message>
        <source>Tovan is running from the system tray. Open the dashboard anytime to pair your phone or check status.</source>
        <translation>Tovan läuft in der Kontrollleiste. Öffnen Sie jederzeit die Übersicht, um Ihr Telefon zu koppeln oder den Zustand zu prüfen.</translation>
    </message>
    <message>
        <source>Tovan is running in its dashboard window. Keep it open or minimised, and use it anytime to pair your phone or check status.</source>
        <translation>Tovan läuft in seinem Übersichtsfenster. Lassen Sie es geöffnet oder minimiert und nutzen Sie es jederzeit, um Ihr Telefon zu koppeln oder den Zustand zu prüfen.</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Zurück</translation>
    </message>
    <message>
        <source>Step %1 of %2</source>
        <translation>Schritt %1 von %2</translation>
    </message>
    <message>
        <source>This computer is the secure bridge for Tovan on your phone. Traffic is encrypted; your projects stay here.</source>
        <translation>Dieser Computer ist die sichere Brücke für Tovan auf Ihrem Telefon. Die Verbindung ist verschlüsselt; Ihre Projekte bleiben hier.</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Weiter</translation>
    </message>
    <message>
        <source>Skip for now</source>
        <translation>Vorerst überspringen</translation>
    </message>
    <message>
        <source>Allow Tovan on your network</source>
        <translation>Tovan in Ihrem Netzwerk erlauben</translation>
    </message>
    <message>
        <source>Tovan listens for your devices on this computer (TLS). A firewall may block incoming connections — allow them so pairing works on Wi‑Fi.</source>
        <translation>Tovan wartet auf diesem Computer auf Ihre Geräte (TLS). Eine Firewall kann eingehende Verbindungen blockieren – erlauben Sie sie, damit das Koppeln im WLAN funktioniert.</translation>
    </message>
    <message>
        <source>Start listening</source>
        <translation>Empfang starten</translation>
    </message>
    <message>
        <source>Open Firewall settings</source>
        <translation>Firewall-Einstellungen öffnen</translation>
    </message>
    <message>
        <source>Stay available</source>
        <translation>Erreichbar bleiben</translation>
    </message>
    <message>
        <source>Launch at login keeps Tovan ready after you sign in. Keep awake optionally prevents sleep while the server is running — handy for long sessions.</source>
        <translation>Beim Anmelden starten hält Tovan nach Ihrer Anmeldung bereit. Wach halten verhindert auf Wunsch den Ruhezustand, solange der Server läuft – praktisch für lange Sitzungen.</translation>
    </message>
    <message>
        <source>Launch at login</source>
        <translation>Beim Anmelden starten</translation>
    </message>
    <message>
        <source>Tovan is added to your desktop’s autostart applications.</source>
        <translation>Tovan wird zu den Autostart-Anwendungen Ihrer Arbeitsumgebung hinzugefügt.</translation>
    </message>
    <message>
        <source>Keep the computer awake while Tovan is running</source>
        <translation>Computer wach halten, solange Tovan läuft</translation>
    </message>
    <message>
        <source>Only applies when the server is active and this option is on.</source>
        <translation>Gilt nur, wenn der Server aktiv und diese Option eingeschaltet ist.</translation>
    </message>
    <message>
        <source>Stay up to date</source>
        <translation>Auf dem neuesten Stand bleiben</translation>
    </message>
    <message>
        <source>Enable update checks</source>
        <translation>Suche nach Aktualisierungen einschalten</translation>
    </message>
    <message>
        <source>You’re all set</source>
        <translation>Alles bereit</translation>
    </message>
    <message>
        <source>Open dashboard</source>
        <translation>Übersicht öffnen</translation>
    </message>
</context>
<context>
    <name>tovan::SettingsTab</name>
    <message>
        <source>Launch at login</source>
        <translation>Beim Anmelden starten</translation>
    </message>
    <message>
        <source>Start Tovan when you log in</source>
        <translation>Tovan bei der Anmeldung starten</translation>
    </message>
    <message>
        <source>Keep awake</source>
        <translation>Wach halten</translation>
    </message>
    <message>
        <source>Prevent the computer from sleeping while Tovan is running</source>
        <translation>Ruhezustand des Computers verhindern, solange Tovan läuft</translation>
    </message>
    <message>
        <source>General</source>
        <translation>Allgemein</translation>
    </message>
</context>
<context>
    <name>tovan::TrayMenu</name>
    <message>
        <source>Dashboard</source>
        <translation>Übersicht</translation>
    </message>
    <message>
        <source>Pair Mobile App</source>
        <translation>Mobile App koppeln</translation>
    </message>
    <message>
        <source>Check for Updates…</source>
        <translation>Nach Aktualisierungen suchen …</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Tovan</source>
        <translation>Tovan</translation>
    </message>
    <message>
        <source>Tovan — %1</source>
        <translation>Tovan – %1</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
</context>
</TS>
