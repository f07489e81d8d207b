"""Provider kinds of the fake-data library and the locales it ships for each kind.

`Provider` names every provider package of Faker (person, company, address, ...);
`valid_locales` lists the locale sub-packages that the installed library holds for
one kind. The provider selection in :mod:`fabrikon.util.locale.locale` keeps only
these locales, so a generator is never asked for data it does not have.
"""

import functools
import os
import pkgutil
from enum import Enum

import faker.providers

from fabrikon.util.typecheck import argument_type_error


class Provider(Enum):
    """Enum for the different types of providers available in Faker."""

    ADDRESS = "address"
    AUTOMOTIVE = "automotive"
    BARCODE = "barcode"
    COLOR = "color"
    COMPANY = "company"
    CREDIT_CARD = "credit_card"
    CURRENCY = "currency"
    DATE_TIME = "date_time"
    EMOJI = "emoji"
    FILE = "file"
    GEO = "geo"
    INTERNET = "internet"
    ISBN = "isbn"
    JOB = "job"
    LOREM = "lorem"
    MISC = "misc"
    PASSPORT = "passport"
    PERSON = "person"
    PHONE_NUMBER = "phone_number"
    PROFILE = "profile"
    PYTHON = "python"
    SBN = "sbn"
    SSN = "ssn"
    USER_AGENT = "user_agent"


# One directory scan per provider kind for the life of the process.
@functools.lru_cache
def valid_locales(provider_type: Provider) -> list[str]:
    """The list of valid locales for the faker provider.

    Args:
        provider_type: the provider kind, a member of `Provider`.

    Returns:
        The names of the locale modules and packages (such as "en_GB") that lie in the
        installed library's provider directory of that kind, in file-name order; an
        empty list when the library has no such directory. The list is cached per
        kind and shared by every caller: read it, do not change it.

    Raises:
        TypeError: ``provider_type`` is not a `Provider` member. Only the enumeration's
            own values are joined into the path that is listed.
    """
    if not isinstance(provider_type, Provider):
        raise argument_type_error("provider_type", "Provider", provider_type)
    providers_dir = faker.providers.__path__[-1]
    kind_dir = os.path.join(providers_dir, str(provider_type.value))
    return [module.name for module in pkgutil.iter_modules([kind_dir])]
