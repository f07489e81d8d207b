"""Country names and codes, locales and fake-data providers per country.

The data modules ``orvantis``, ``rendavel`` and ``tessaron`` hold the country tables,
``plimsover`` the provider kinds of the fake-data library and their locales, and
``locale`` the lookups built on them. Import from the modules themselves.
"""
