"""The board: its file, the slot rules, the topology HOB, the plan, the
machine layout, generated boards."""
