// Placeholder; filled by its unit.
