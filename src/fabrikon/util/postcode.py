"""Postcode patterns per country, splitting a postcode into three levels of locality.

`postcodes_dict` maps an ISO 3166-1 alpha-2 code to a regular expression with three
capture groups, left to right from the widest area to the narrowest. The patterns
carry no anchors: match them from the start of a postcode (``re.match``). The
entries for "MX", "NL" and "SA" are two alternatives, each with its own three
groups. The dict is an ordinary one; an entry added at run time is used by the next
lookup.
"""

from fabrikon.util.typecheck import typechecked

__all__ = ["postcodes_dict", "get_postcode_regex_from_locale"]

postcodes_dict = {
    "GB": r"([A-Za-z]{1,2})([0-9]+[A-Za-z]?)\s?([0-9]+[A-Za-z]{2})",
    "AU": r"([0-9]{2})([0-9]{1})([0-9]{1})",
    "BR": r"([0-9]{2})([0-9]{3})(-?[0-9]{3})?",
    "FR": r"([0-9]{2})([0-9]{1})([0-9]{2})",
    "DE": r"([0-9]{2})([0-9]{1})([0-9]{2})",
    "IE": r"([A-Z]{1})([0-9]{2}|6W)(\s?[A-Z0-9]{4})",
    "IL": r"([0-9]{2})([0-9]{3})([0-9]{2})",
    "IT": r"([0-9]{2})([0-9]{1})([0-9]{2})",
    "JP": r"([0-9]{2})([0-9]{1})(-[0-9]{4})",
    "MX": r"([0-9]{2})([0-9]{1})([0-9]{2})|([0-9]{2})([0-9]{3})(-[0-9]{4})",
    "NL": r"([0-9]{2})([0-9]{2})([A-Z]{2})|([0-9]{2})([0-9]{2})( [A-Z]{2})",
    "RU": r"([0-9]{3})([0-9]{1})([0-9]{2})",
    "SA": r"([0-9]{2})([0-9]{1})([0-9]{2})|([0-9]{1})([0-9]{3})(-[0-9]{4})",
    "ES": r"([0-5]{1}[0-9]{1})([0-9]{1})([0-9]{2})",
    "CH": r"([0-9]{2})([0-9]{1})([0-9]{1})",
    "TW": r"([0-9]{1})([0-9]{1})(-?[0-9]{1})",
    "US": r"([0-9]{2})([0-9]{1})([0-9]{2})",
    "AE": r"([0-9]{3})([0-9]{1})([0-9]{2})",
    "AR": r"([0-9]{2})([0-9]{4})([0-9]{2})",
    "AM": r"([0-9]{2})([0-9]{1})([0-9]{1})",
    "AT": r"([0-9]{2})([0-9]{1})([0-9]{1})",
    "AZ": r"(AZ[0-9]{2})([0-9]{1})([0-9]{1})",
    "BE": r"([0-9]{2})([0-9]{1})([0-9]{1})",
    "CA": r"([A-Z]{1})([0-9]{1}[A-Z]{1})(\s?[0-9]{1}[A-Z]{1}[0-9]{1})",
    "CL": r"([0-9]{1})([0-9]{4})([0-9]{2})",
    "CN": r"([0-9]{2})([0-9]{2})([0-9]{2})",
    "CO": r"([0-9]{2})([0-9]{2})([0-9]{2})",
    "CZ": r"([0-9]{2})([0-9]{1})( [0-9]{2})",
    "DK": r"([0-9]{1})([0-9]{2})([0-9]{1})",
    "FI": r"([0-9]{1})([0-9]{1})([0-9]{3})",
    "GE": r"([0-9]{2})([0-9]{1})([0-9]{2})",
    "GR": r"(^.*[0-9]{1}[0-9]{1})([0-9]{1}\s?)([0-9]{2})",
    "HR": r"([0-9]{1})([0-9]{1})([0-9]{3})",
    "HU": r"(H?-?[1-9]{1})([0-9]{1})([0-9]{2})",
    "ID": r"([0-9]{1})([0-9]{2})([0-9]{2})",
    "IN": r"([0-9]{1})([0-9]{2})([0-9]{3})",
    "KR": r"([0-9]{1})([0-9]{1}[0-9]{1})([0-9]{2})",
    "NO": r"([0-9]{1})([0-9]{2})([0-9]{1})",
    "NP": r"([0-9]{1}[0-9]{1})([0-9]{1})([0-9]{2})",
    "NZ": r"([0-9]{2})([0-9]{1})([0-9]{1})",
    "PH": r"([0-9]{1})([0-9]{2})([0-9]{1})",
    "PL": r"([0-9]{1})([0-9]{1})(-[0-9]{3})",
    "PT": r"([0-9]{2})([0-9]{2})(-[0-9]{3})",
    "RO": r"([0-9]{2})([0-9]{2})([0-9]{2})",
    "SK": r"([0-9]{2})([0-9]{1})( [0-9]{2})",
    "SL": r"([1-9]{1})([0-9]{1})([0-9]{3})",
    "TH": r"([0-9]{2})([0-9]{1})([0-9]{2})",
    "UA": r"([0-9]{2})([0-9]{1})([0-9]{2})",
}


@typechecked
def get_postcode_regex_from_locale(locale: str) -> str:
    """Returns a regex pattern for postcodes in a given locale. The regex parses the postcode into 3 levels of locality.

    Args:
        locale: a locale identifier such as "en_GB"; its second "_"-separated piece is
            taken as the country code (upper case, as the keys of `postcodes_dict`).

    Returns:
        The pattern text stored for that country.

    Raises:
        TypeError: ``locale`` is not exactly a ``str``.
        IndexError: ``locale`` has no "_" and so no country part.
        ValueError: no pattern is stored for the country code.
    """
    pieces = locale.split("_")
    if len(pieces) < 2:
        raise IndexError("Locale '%.200s' has no country part (expected language_COUNTRY, such as en_GB)" % locale)
    country_code = pieces[1]
    if country_code not in postcodes_dict:
        raise ValueError("Country code " + country_code + " not found in postcodes_dict")
    return postcodes_dict[country_code]
