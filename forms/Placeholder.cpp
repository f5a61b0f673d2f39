// Placeholder until the form base lands.
