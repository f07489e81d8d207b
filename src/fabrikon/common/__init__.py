"""Learning machinery shared by the synthesizers: network blocks, value layers, engines, training support."""
