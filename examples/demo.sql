-- Demo database for KESTREL.  Make it with:
--   sqlite3 demo.db < examples/demo.sql
--
-- SQLite keeps the declared type of each column as written; KESTREL picks the
-- column kind from that text, so the types below read like the ones a user
-- would meet in an Oracle schema.

DROP TABLE IF EXISTS EMP;
DROP TABLE IF EXISTS KINDS;

BEGIN;

-- A small staff list: 25 rows, so the progress lines for 10 and 20 show.
-- COMM is NULL for everyone outside sales.  Hire dates after 1999 show how a
-- two-digit year comes back with the right century in a dBASE file.
CREATE TABLE EMP (
  EMPNO    NUMBER(4) NOT NULL PRIMARY KEY,
  ENAME    VARCHAR2(10),
  JOB      VARCHAR2(9),
  MGR      NUMBER(4),
  HIREDATE DATE,
  SAL      NUMBER(7,2),
  COMM     NUMBER(7,2),
  DEPTNO   NUMBER(2)
);

INSERT INTO EMP (EMPNO, ENAME, JOB, MGR, HIREDATE, SAL, COMM, DEPTNO) VALUES
  (7001, 'HARROW',   'PRESIDENT', NULL, '1979-11-05', 5200.00, NULL,    10),
  (7010, 'OKAFOR',   'MANAGER',   7001, '1981-03-16', 2975.00, NULL,    20),
  (7020, 'LINDQVIST','MANAGER',   7001, '1981-05-01', 2850.00, NULL,    30),
  (7030, 'BRENNAN',  'MANAGER',   7001, '1982-06-09', 2450.00, NULL,    10),
  (7040, 'MOREAU',   'MANAGER',   7001, '2003-01-20', 3100.00, NULL,    40),
  (7101, 'TANAKA',   'ANALYST',   7010, '1987-04-19', 3000.00, NULL,    20),
  (7102, 'SILVA',    'ANALYST',   7010, '1998-12-03', 3000.00, NULL,    20),
  (7103, 'NOWAK',    'ANALYST',   7040, '2005-12-01', 3250.50, NULL,    40),
  (7201, 'ABERNATHY','SALESMAN',  7020, '1981-02-20', 1600.00,  300.00, 30),
  (7202, 'DUBOIS',   'SALESMAN',  7020, '1981-02-22', 1250.00,  500.00, 30),
  (7203, 'KOWALSKI', 'SALESMAN',  7020, '1981-09-28', 1250.00, 1400.00, 30),
  (7204, 'PETERSEN', 'SALESMAN',  7020, '1981-09-08', 1500.00,    0.00, 30),
  (7205, 'O''NEILL', 'SALESMAN',  7020, '1992-03-15', 1475.25,  250.75, 30),
  (7206, 'ROSSI',    'SALESMAN',  7040, '2011-07-04', 1800.00,  620.40, 40),
  (7301, 'MBEKI',    'CLERK',     7101, '1980-12-17',  800.00, NULL,    20),
  (7302, 'FISCHER',  'CLERK',     7101, '1987-05-23', 1100.00, NULL,    20),
  (7303, 'HALL',     'CLERK',     7020, '1981-12-03',  950.00, NULL,    30),
  (7304, 'QUINN',    'CLERK',     7030, '1982-01-23', 1300.00, NULL,    10),
  (7305, 'VARGA',    'CLERK',     7040, '2000-02-29', 1150.00, NULL,    40),
  (7306, 'ESPOSITO', 'CLERK',     7040, '2019-10-14', 1420.80, NULL,    40),
  (7401, 'ADEYEMI',  'ENGINEER',  7010, '1995-08-07', 2600.00, NULL,    20),
  (7402, 'CHEN',     'ENGINEER',  7010, '1999-01-11', 2700.00, NULL,    20),
  (7403, 'GARCIA',   'ENGINEER',  7040, '2008-06-30', 2750.00, NULL,    40),
  (7501, 'MURPHY',   'AUDITOR',   7030, '1990-10-01', 2100.00, NULL,    10),
  (7502, 'IVANOVA',  NULL,        NULL, '2024-03-18', NULL,    NULL,    NULL);

-- One column of every kind KESTREL knows, chosen by declared type:
--   CHAR(20) and VARCHAR2(30): character; NUMBER(10), NUMBER(8,2),
--   NUMBER(5,-2) and NUMBER without precision: NUMBER; DATE; LONG; RAW(16);
--   LONG RAW; ROWID.  The last row is NULL in every column but ID.
CREATE TABLE KINDS (
  ID        NUMBER(10) NOT NULL,
  CODE      CHAR(20),
  LABEL     VARCHAR2(30),
  PRICE     NUMBER(8,2),
  HUNDREDS  NUMBER(5,-2),
  RATIO     NUMBER,
  DUE       DATE,
  NOTES     LONG,
  TAG       RAW(16),
  IMAGE     LONG RAW,
  SOURCE_ID ROWID
);

INSERT INTO KINDS VALUES
  (1, 'A-100', 'First item', 12.50, 12300, 0.125, '1999-12-31',
   'Free text of any length; a LONG column is given 241 characters.',
   X'00112233445566778899AABBCCDDEEFF', X'4B455354524C',
   'AAAAfZAABAAACJgAAA'),
  (2, 'B-200', 'Second, with a comma', -0.75, -99900, -2.5, '2024-02-29',
   'Says "quoted" words.',
   X'DEADBEEF', X'50494354555245',
   'AAAAfZAABAAACJgAAB'),
  (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

COMMIT;
