"""Headless Chromium through Debian's chromium-driver, for the browser tests."""

import shutil

# Chromium gets a minute to come up; on a machine busy with builds it sometimes does not, and
# chromium-driver then gives up on the session ("DevToolsActivePort file doesn't exist").
ATTEMPTS = 3


def missing():
    """The programs of the two that are not installed."""
    return [name for name in ['chromium', 'chromedriver'] if shutil.which(name) is None]


def start(*arguments):
    """A driver of a new headless Chromium with the default arguments and these."""
    from selenium import webdriver
    from selenium.common.exceptions import SessionNotCreatedException
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which('chromium')
    for argument in ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', *arguments]:
        options.add_argument(argument)
    for attempt in range(1, ATTEMPTS + 1):
        try:
            return webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=options)
        except SessionNotCreatedException:
            if attempt == ATTEMPTS:
                raise
