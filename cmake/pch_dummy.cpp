// Translation unit for targets that have no sources yet.
