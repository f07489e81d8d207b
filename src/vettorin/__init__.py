"""Installation check for fabrikon: trains on a built-in example table and reports the outcome."""
