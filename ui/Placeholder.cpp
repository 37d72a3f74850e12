// Keeps the ui library non-empty until the dialog lands.
