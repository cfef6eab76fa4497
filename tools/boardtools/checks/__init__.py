"""A published slot table held to the plan, dmidecode, lspci and Linux's view;
the audit of any machine's table. Never the emulator."""
