// Placeholder until the namespace lands.
