import os
from urllib.parse import urlparse

import MySQLdb


def connect():
    u = urlparse(os.environ["QV_BENCH_DSN"])
    conn = MySQLdb.connect(host=u.hostname, port=u.port, user=u.username, passwd=u.password, db=u.path[1:])
    conn.autocommit(True)
    return conn
