// Placeholder until the shell window half lands.
