"""What every room needs and nothing else: GUIDs, bounded file reading, the
folders the tool makes, table text, process supervision, the build's and
the cache's places."""
