// Placeholder until the list view lands.
