-- Reference and sample data of the platform database stand-in (loaded after schema.sql, from
-- inside db/, so \copy paths are relative to db/).
--
-- Seeded ids that tests may rely on. Generated ids of every table start above them (identities
-- start at 100 or more, campaign ids at 1000, task ids at 100), so tests can add their own rows.
--
--   what                          id    notes
--   customer                      1     "Acme Retail": web users 1 and 2, phone books 1-4,
--                                       folder 1, short link book 1, domains, hashtags,
--                                       campaign 1, task 1, thesaurus (see below)
--   customer                      2     "Borealis Travel": web user 3, phone book 5, thesaurus
--   web_user                      1     customer 1 (jane.doe@acme.example)
--   web_user                      2     customer 1 (mark.lee@acme.example)
--   web_user                      3     customer 2 (ops@borealis.example)
--   phone_book_folder             1     customer 1, folder "Retail clients"
--   phone_book                    1     customer 1, country US (1), "US customers", folder 1;
--                                       5 contacts with ids 1000000000..1000000004 in
--                                       contact_0001000 (contact_id_seq = 5)
--   phone_book                    2     customer 1, country CA (2), "Canada leads", no folder
--   phone_book                    3     customer 1, country GB (9), "UK newsletter", folder 1
--   phone_book                    4     customer 1, country RU (7), "Moscow partners", no folder
--   phone_book                    5     customer 2, country US (1), "Travellers", no folder
--   stop_list / stop_log          1     customer 1, country US, +1 201 555 0199
--   shortlink_book                1     customer 1, "Spring promo links": short links 1000000000
--                                       (campaign_count 5), 1000000001 (0), 1000000002 (2)
--   shortlink_domain              1-3   customer 1: go.acme-links.com, acme.click,
--                                       promo.acme.link
--   shortlink_domain              4     customer 2: borealis.travel
--   shortlink_hashtag             1, 2  customer 1: "promo" (domains 2 and 3), "spring" (3)
--   campaign                      1     customer 1, web user 1, phone book 1, message partition
--                                       message_000000 with M000000001-000000000001..3
--   campaign_partition            0     message_000000
--   reply_action / reply_keyword  1 / 1,2   campaign 1, action 1, keywords STOP and END
--   nl_product                    1     "VidoVavo"
--   nl_product                    2     "Carrier Lookup"
--   nl.task                       1     customer 1, product 1 (VidoVavo), phone book 1, 3 rows
--                                       in task_data_000000
--   country                       1 US, 2 CA, 3 PR, 4 JM, 5 BS, 6 DO, 7 RU, 8 KZ, 9 GB, 10 DE,
--                                 11 FR, 12 ES, 13 IT, 14 NL, 15 PL, 16 UA, 17 AU, 18 NZ,
--                                 19 IN, 20 MX, 21 BR, 22 IL, 23 CH, 24 SE, 25 JP, 26 TR, 27 ZA,
--                                 28 IE, 29 PT, 30 TT, 31 BB, 32 AT, 33 BE, 34 NO, 35 DK, 36 CN,
--                                 37 AR, 38 PH
--   country_region                US 1-21 (1 NY, 2 NJ, 3 CA, 4 TX, 5 FL, 6 IL, 7 WA, 8 MA,
--                                 9 GA, 10 AZ, 11 CO, 12 PA, 13 OH, 14 MI, 15 NV, 16 HI, 17 AK,
--                                 18 DC, 19 OR, 20 MN, 21 toll free "NG" with NULL time zone);
--                                 CA 101-109; RU 201-207; AU 301-305
--   thesaurus (customer 1)        groups 1 greeting (hi, hey, greeting), 2 good morning
--                                 (good morning, morning, good day), 3 offer (discount, sale,
--                                 special offer, deal), 4 ok (ok, okay, fine),
--                                 5 привет (привет, здравствуйте, добрый день),
--                                 6 скидка (скидка, распродажа, акция)
--   thesaurus (customer 2)        groups 7 greeting (hi, hey), 8 good morning (good morning)
--
-- Country codes are prefixes of the whole normalised number (country code included) with
-- bounds on the length of that number. North American countries share code 1: the United
-- States hold "1" itself, the others their area codes ("1416" for Toronto); Russia holds "7",
-- Kazakhstan "76" and "77". Region codes are prefixes of the whole number as well ("1201").

SET client_min_messages = warning;
SET search_path = public, tessal, sms_master;

-- ---------------------------------------------------------------------------------------------
-- Countries
-- ---------------------------------------------------------------------------------------------

INSERT INTO sms_master.country (country_id, country_iso2, country_name) VALUES
    (1, 'US', 'United States'),
    (2, 'CA', 'Canada'),
    (3, 'PR', 'Puerto Rico'),
    (4, 'JM', 'Jamaica'),
    (5, 'BS', 'Bahamas'),
    (6, 'DO', 'Dominican Republic'),
    (7, 'RU', 'Russia'),
    (8, 'KZ', 'Kazakhstan'),
    (9, 'GB', 'United Kingdom'),
    (10, 'DE', 'Germany'),
    (11, 'FR', 'France'),
    (12, 'ES', 'Spain'),
    (13, 'IT', 'Italy'),
    (14, 'NL', 'Netherlands'),
    (15, 'PL', 'Poland'),
    (16, 'UA', 'Ukraine'),
    (17, 'AU', 'Australia'),
    (18, 'NZ', 'New Zealand'),
    (19, 'IN', 'India'),
    (20, 'MX', 'Mexico'),
    (21, 'BR', 'Brazil'),
    (22, 'IL', 'Israel'),
    (23, 'CH', 'Switzerland'),
    (24, 'SE', 'Sweden'),
    (25, 'JP', 'Japan'),
    (26, 'TR', 'Turkey'),
    (27, 'ZA', 'South Africa'),
    (28, 'IE', 'Ireland'),
    (29, 'PT', 'Portugal'),
    (30, 'TT', 'Trinidad and Tobago'),
    (31, 'BB', 'Barbados'),
    (32, 'AT', 'Austria'),
    (33, 'BE', 'Belgium'),
    (34, 'NO', 'Norway'),
    (35, 'DK', 'Denmark'),
    (36, 'CN', 'China'),
    (37, 'AR', 'Argentina'),
    (38, 'PH', 'Philippines');

-- Single codes with their number lengths (country code included).
INSERT INTO sms_master.country_code (country_id, code, min_len, max_len) VALUES
    (1, '1', 11, 11),
    (7, '7', 11, 11),
    (8, '76', 11, 11),
    (8, '77', 11, 11),
    (9, '44', 11, 12),
    (10, '49', 10, 13),
    (11, '33', 11, 11),
    (12, '34', 11, 11),
    (13, '39', 10, 13),
    (14, '31', 11, 11),
    (15, '48', 11, 11),
    (16, '380', 12, 12),
    (17, '61', 11, 11),
    (18, '64', 10, 11),
    (19, '91', 12, 12),
    (20, '52', 12, 13),
    (21, '55', 12, 13),
    (22, '972', 11, 12),
    (23, '41', 11, 11),
    (24, '46', 9, 12),
    (25, '81', 11, 12),
    (26, '90', 12, 12),
    (27, '27', 11, 11),
    (28, '353', 11, 12),
    (29, '351', 12, 12),
    (32, '43', 10, 13),
    (33, '32', 10, 11),
    (34, '47', 10, 10),
    (35, '45', 10, 10),
    (36, '86', 12, 13),
    (37, '54', 12, 13),
    (38, '63', 12, 12);

-- North American area codes of the countries other than the United States (11-digit numbers).
INSERT INTO sms_master.country_code (country_id, code, min_len, max_len)
SELECT c.country_id, '1' || a.area, 11, 11
FROM (VALUES
    (2, ARRAY['204', '226', '236', '249', '250', '263', '289', '306', '343', '354', '365', '367',
              '368', '382', '403', '416', '418', '428', '431', '437', '438', '450', '468', '474',
              '506', '514', '519', '548', '579', '581', '584', '587', '604', '613', '639', '647',
              '672', '683', '705', '709', '742', '753', '778', '780', '782', '807', '819', '825',
              '867', '873', '879', '902', '905']),
    (3, ARRAY['787', '939']),
    (4, ARRAY['876', '658']),
    (5, ARRAY['242']),
    (6, ARRAY['809', '829', '849']),
    (30, ARRAY['868']),
    (31, ARRAY['246'])
) AS c(country_id, areas)
CROSS JOIN LATERAL unnest(c.areas) AS a(area)
ORDER BY c.country_id, a.area;

-- ---------------------------------------------------------------------------------------------
-- Regions
-- ---------------------------------------------------------------------------------------------

INSERT INTO sms_master.country_region (country_region_id, country_id, country_region_name,
                                       country_region_code, country_region_tz) VALUES
    (1, 1, 'New York', 'NY', 'America/New_York'),
    (2, 1, 'New Jersey', 'NJ', 'America/New_York'),
    (3, 1, 'California', 'CA', 'America/Los_Angeles'),
    (4, 1, 'Texas', 'TX', 'America/Chicago'),
    (5, 1, 'Florida', 'FL', 'America/New_York'),
    (6, 1, 'Illinois', 'IL', 'America/Chicago'),
    (7, 1, 'Washington', 'WA', 'America/Los_Angeles'),
    (8, 1, 'Massachusetts', 'MA', 'America/New_York'),
    (9, 1, 'Georgia', 'GA', 'America/New_York'),
    (10, 1, 'Arizona', 'AZ', 'America/Phoenix'),
    (11, 1, 'Colorado', 'CO', 'America/Denver'),
    (12, 1, 'Pennsylvania', 'PA', 'America/New_York'),
    (13, 1, 'Ohio', 'OH', 'America/New_York'),
    (14, 1, 'Michigan', 'MI', 'America/Detroit'),
    (15, 1, 'Nevada', 'NV', 'America/Los_Angeles'),
    (16, 1, 'Hawaii', 'HI', 'Pacific/Honolulu'),
    (17, 1, 'Alaska', 'AK', 'America/Anchorage'),
    (18, 1, 'District of Columbia', 'DC', 'America/New_York'),
    (19, 1, 'Oregon', 'OR', 'America/Los_Angeles'),
    (20, 1, 'Minnesota', 'MN', 'America/Chicago'),
    (21, 1, 'Toll free', 'NG', NULL),
    (101, 2, 'Ontario', 'ON', 'America/Toronto'),
    (102, 2, 'Quebec', 'QC', 'America/Toronto'),
    (103, 2, 'British Columbia', 'BC', 'America/Vancouver'),
    (104, 2, 'Alberta', 'AB', 'America/Edmonton'),
    (105, 2, 'Manitoba', 'MB', 'America/Winnipeg'),
    (106, 2, 'Saskatchewan', 'SK', 'America/Regina'),
    (107, 2, 'Nova Scotia', 'NS', 'America/Halifax'),
    (108, 2, 'New Brunswick', 'NB', 'America/Moncton'),
    (109, 2, 'Newfoundland and Labrador', 'NL', 'America/St_Johns'),
    (201, 7, 'Moscow', 'MOW', 'Europe/Moscow'),
    (202, 7, 'Saint Petersburg', 'SPE', 'Europe/Moscow'),
    (203, 7, 'Novosibirsk Oblast', 'NVS', 'Asia/Novosibirsk'),
    (204, 7, 'Sverdlovsk Oblast', 'SVE', 'Asia/Yekaterinburg'),
    (205, 7, 'Primorsky Krai', 'PRI', 'Asia/Vladivostok'),
    (206, 7, 'Kaliningrad Oblast', 'KGD', 'Europe/Kaliningrad'),
    (207, 7, 'Samara Oblast', 'SAM', 'Europe/Samara'),
    (301, 17, 'New South Wales', 'NSW', 'Australia/Sydney'),
    (302, 17, 'Victoria', 'VIC', 'Australia/Melbourne'),
    (303, 17, 'Queensland', 'QLD', 'Australia/Brisbane'),
    (304, 17, 'Western Australia', 'WA', 'Australia/Perth'),
    (305, 17, 'South Australia', 'SA', 'Australia/Adelaide');

INSERT INTO sms_master.country_region_code (country_region_id, code)
SELECT r.region_id, r.prefix || a.area
FROM (VALUES
    (1, '1', ARRAY['212', '315', '332', '347', '516', '518', '585', '607', '631', '646', '680',
                   '716', '718', '838', '845', '914', '917', '929', '934']),
    (2, '1', ARRAY['201', '551', '609', '640', '732', '848', '856', '862', '908', '973']),
    (3, '1', ARRAY['209', '213', '279', '310', '323', '341', '408', '415', '424', '442', '510',
                   '530', '559', '562', '619', '626', '628', '650', '657', '661', '669', '707',
                   '714', '747', '760', '805', '818', '820', '831', '858', '909', '916', '925',
                   '949', '951']),
    (4, '1', ARRAY['210', '214', '254', '281', '325', '346', '361', '409', '430', '432', '469',
                   '512', '682', '713', '726', '737', '806', '817', '830', '832', '903', '915',
                   '936', '940', '956', '972', '979']),
    (5, '1', ARRAY['239', '305', '321', '352', '386', '407', '561', '727', '754', '772', '786',
                   '813', '850', '863', '904', '941', '954']),
    (6, '1', ARRAY['217', '224', '309', '312', '331', '618', '630', '708', '773', '779', '815',
                   '847', '872']),
    (7, '1', ARRAY['206', '253', '360', '425', '509', '564']),
    (8, '1', ARRAY['339', '351', '413', '508', '617', '774', '781', '857', '978']),
    (9, '1', ARRAY['229', '404', '470', '478', '678', '706', '762', '770', '912']),
    (10, '1', ARRAY['480', '520', '602', '623', '928']),
    (11, '1', ARRAY['303', '719', '720', '970']),
    (12, '1', ARRAY['215', '223', '267', '272', '412', '445', '484', '570', '610', '717', '724',
                    '814', '878']),
    (13, '1', ARRAY['216', '220', '234', '330', '380', '419', '440', '513', '567', '614', '740',
                    '937']),
    (14, '1', ARRAY['231', '248', '269', '313', '517', '586', '616', '734', '810', '906', '947',
                    '989']),
    (15, '1', ARRAY['702', '725', '775']),
    (16, '1', ARRAY['808']),
    (17, '1', ARRAY['907']),
    (18, '1', ARRAY['202', '771']),
    (19, '1', ARRAY['458', '503', '541', '971']),
    (20, '1', ARRAY['218', '320', '507', '612', '651', '763', '952']),
    (21, '1', ARRAY['800', '833', '844', '855', '866', '877', '888']),
    (101, '1', ARRAY['226', '249', '289', '343', '365', '382', '416', '437', '519', '548', '613',
                     '647', '683', '705', '742', '753', '807', '905']),
    (102, '1', ARRAY['263', '354', '367', '418', '438', '450', '468', '514', '579', '581', '819',
                     '873']),
    (103, '1', ARRAY['236', '250', '604', '672', '778']),
    (104, '1', ARRAY['368', '403', '587', '780', '825']),
    (105, '1', ARRAY['204', '431', '584']),
    (106, '1', ARRAY['306', '474', '639']),
    (107, '1', ARRAY['782', '902']),
    (108, '1', ARRAY['428', '506']),
    (109, '1', ARRAY['709', '879']),
    (201, '7', ARRAY['495', '499']),
    (202, '7', ARRAY['812']),
    (203, '7', ARRAY['383']),
    (204, '7', ARRAY['343']),
    (205, '7', ARRAY['423']),
    (206, '7', ARRAY['4012']),
    (207, '7', ARRAY['846']),
    (301, '61', ARRAY['2']),
    (302, '61', ARRAY['3']),
    (303, '61', ARRAY['7']),
    (304, '61', ARRAY['89']),
    (305, '61', ARRAY['88'])
) AS r(region_id, prefix, areas)
CROSS JOIN LATERAL unnest(r.areas) AS a(area)
ORDER BY r.region_id, a.area;

-- ---------------------------------------------------------------------------------------------
-- First names with their gender letter (db/data/first_names.csv, with a header line)
-- ---------------------------------------------------------------------------------------------

\copy sms_master.first_names (first_name, gender) FROM 'data/first_names.csv' WITH (FORMAT csv, HEADER true)

-- ---------------------------------------------------------------------------------------------
-- Number lookup products
-- ---------------------------------------------------------------------------------------------

INSERT INTO sms_master.nl_product (product_id, product_name) VALUES
    (1, 'VidoVavo'),
    (2, 'Carrier Lookup');

-- ---------------------------------------------------------------------------------------------
-- Customers, web users, folders, phone books and contacts
-- ---------------------------------------------------------------------------------------------

INSERT INTO tessal.customer (customer_id, customer_name) VALUES
    (1, 'Acme Retail'),
    (2, 'Borealis Travel');

INSERT INTO tessal.web_user (web_user_id, customer_id, login, full_name) VALUES
    (1, 1, 'jane.doe@acme.example', 'Jane Doe'),
    (2, 1, 'mark.lee@acme.example', 'Mark Lee'),
    (3, 2, 'ops@borealis.example', 'Borealis Operations');

INSERT INTO tessal.phone_book_folder (folder_id, customer_id, folder) VALUES
    (1, 1, 'Retail clients');

INSERT INTO tessal.phone_book (phone_book_id, customer_id, country_id, phone_book_name,
                               folder_id) VALUES
    (1, 1, 1, 'US customers', 1),
    (2, 1, 2, 'Canada leads', NULL),
    (3, 1, 9, 'UK newsletter', 1),
    (4, 1, 7, 'Moscow partners', NULL),
    (5, 2, 1, 'Travellers', NULL);

-- Reserves contact ids 1000000000..1000000004 and creates contact_0001000 and
-- contact_history_0001000.
SELECT * FROM tessal.create_contact_partitions(1, 5);

INSERT INTO tessal.contact (contact_id, phone_book_id, phone_number, state, tz, first_name,
                            last_name, gender, custom_1, custom_2, custom_3, last_click_ts,
                            last_click_submit_delta) VALUES
    (1000000000, 1, '12015550101', 'NJ', 'America/New_York', 'John', 'Smith', 'M', 'gold',
     NULL, NULL, now() - interval '2 hours', 40),
    (1000000001, 1, '12125550102', 'NY', 'America/New_York', 'Mary', 'Johnson', 'F', 'silver',
     NULL, NULL, NULL, NULL),
    (1000000002, 1, '13105550103', 'CA', 'America/Los_Angeles', 'Carlos', 'Garcia', 'M', NULL,
     'vip', NULL, now() - interval '10 days', 900),
    (1000000003, 1, '17135550104', 'TX', 'America/Chicago', 'Emily', 'Brown', 'F', NULL, NULL,
     NULL, NULL, NULL),
    (1000000004, 1, '13055550105', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

-- ---------------------------------------------------------------------------------------------
-- Stop list
-- ---------------------------------------------------------------------------------------------

INSERT INTO tessal.stop_log (stop_log_id, customer_id, country_id, phone_number, reply_action,
                             user_id, user_comments) VALUES
    (1, 1, 1, '12015550199', 2, 1, 'asked to stop');
INSERT INTO tessal.stop_list (stop_log_id, stop_log_ts, customer_id, country_id, phone_number,
                              user_comments)
SELECT stop_log_id, stop_log_ts, customer_id, country_id, phone_number, user_comments
FROM tessal.stop_log WHERE stop_log_id = 1;

-- ---------------------------------------------------------------------------------------------
-- Short link book, domains and hashtags
-- ---------------------------------------------------------------------------------------------

INSERT INTO tessal.shortlink_book (shortlink_book_id, customer_id, shortlink_book_name) VALUES
    (1, 1, 'Spring promo links');

-- Reserves short link ids 1000000000..1000000002 and creates shortlink_0001000.
SELECT * FROM tessal.create_shortlink_partitions(1, 3);

INSERT INTO tessal.shortlink (shortlink_id, shortlink_book_id, shortlink_url, shortlink_name,
                              custom_1, custom_2, campaign_count) VALUES
    (1000000000, 1, 'https://acme.click/spring1', 'Spring sale 1', 'banner', NULL, 5),
    (1000000001, 1, 'https://acme.click/spring2', 'Spring sale 2', NULL, NULL, 0),
    (1000000002, 1, 'https://acme.click/spring3', NULL, NULL, 'email', 2);

INSERT INTO tessal.shortlink_domain (domain_id, customer_id, domain_name) VALUES
    (1, 1, 'go.acme-links.com'),
    (2, 1, 'acme.click'),
    (3, 1, 'promo.acme.link'),
    (4, 2, 'borealis.travel');

INSERT INTO tessal.shortlink_hashtag (hashtag_id, customer_id, hashtag) VALUES
    (1, 1, 'promo'),
    (2, 1, 'spring');

INSERT INTO tessal.shortlink_hashtag_domain (hashtag_id, domain_id) VALUES
    (1, 2),
    (1, 3),
    (2, 3);

-- ---------------------------------------------------------------------------------------------
-- A finished campaign with three messages (message partition message_000000)
-- ---------------------------------------------------------------------------------------------

SELECT tessal.ensure_message_partition(1);

INSERT INTO tessal.campaign (campaign_id, campaign_uuid, customer_id, web_user_id, campaign_name,
                             attachment_id, country_id, src_address, message_templates,
                             schedule_enabled, boost, params, connection_id,
                             reply_connection_id, conversation_template, sms_total, sms_new,
                             messages_total, address_book_id) VALUES
    (1, '6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f', 1, 1, 'Spring sale', '', 1, '12025550100',
     '[{"id": 1, "text": "Hi [first_name], spring sale: [link]", "enabled": true}]',
     false, false,
     '{"shortlink_book_id": 0, "shortlink_type": "create", "shortlink_domains": ["acme.click"],
       "shortlink_hashtags": null, "shortlink_track": true, "shortlink_protocol": true,
       "shortlink_redirect_limit": 3, "shortlink_expire_ts": "",
       "shortlink_desktop": "https://acme.example/spring",
       "shortlink_preview": "https://acme.example/spring/preview",
       "shortlink_mobile": "https://m.acme.example/spring", "reply_actions": null,
       "shortlink_use_subdomain": false, "shortlink_use_domains_sequentially": false,
       "shortlink_geo_clicker_detection": false, "subst_defaults": {"first_name": "friend"},
       "campaign_source_type": "source-phone-book", "campaign_source_name": "Retail clients / US customers",
       "folder_id": 1, "boost_group_size": 1}',
     7, 7, 'null', 3, 3, 3, 1);

INSERT INTO tessal.message (message_id, campaign_id, address_id, dst_address, message_text,
                            encoding, total_segments, placeholders, shortlink_id, customer_id,
                            src_address, url_extra, template_id, sim_phone_number) VALUES
    ('M000000001-000000000001', 1, 1000000000, '12015550101',
     'Hi John, spring sale: https://{domain}/4Ly1', 'gsm7', 1,
     '{"phone_number": "12015550101", "first_name": "John"}', NULL, 1, '12025550100', 1, 1,
     NULL),
    ('M000000001-000000000002', 1, 1000000001, '12125550102',
     'Hi Mary, spring sale: https://{domain}/4Ly2', 'gsm7', 1,
     '{"phone_number": "12125550102", "first_name": "Mary"}', NULL, 1, '12025550100', 2, 1,
     '12025550177'),
    ('M000000001-000000000003', 1, 1000000002, '13105550103',
     'Hi Carlos, spring sale: https://{domain}/4Ly3', 'gsm7', 1,
     '{"phone_number": "13105550103", "first_name": "Carlos"}', NULL, 1, '12025550100', 3, 1,
     NULL);

UPDATE tessal.campaign_partition SET num_messages = 3 WHERE partition_id = 0;

INSERT INTO tessal.contact_history (contact_id, action_name, campaign_id)
SELECT address_id, 'campaign', 1 FROM tessal.message WHERE campaign_id = 1;
UPDATE tessal.contact SET last_campaign_ts = now(), last_campaign_id = 1
WHERE contact_id IN (1000000000, 1000000001, 1000000002);

INSERT INTO tessal.reply_action (id, action_type, campaign_id, message_template) VALUES
    (1, 1, 1, 'You are unsubscribed. Reply START to come back.');
INSERT INTO tessal.reply_keyword (id, keyword_text, reply_action_id) VALUES
    (1, 'STOP', 1),
    (2, 'END', 1);

-- ---------------------------------------------------------------------------------------------
-- A number-lookup task of the product VidoVavo (task_data_000000)
-- ---------------------------------------------------------------------------------------------

SELECT tessal.ensure_range_partition('nl.task_data', 'public', 'task_data_000000', 0, 1000);

INSERT INTO nl.task (task_id, customer_id, country_id, user_id, task_name, task_status, num_rows,
                     num_columns, phone_number_column_id, total_items, nl_product_id,
                     phone_book_id) VALUES
    (1, 1, 1, 1, 'US customers check', 2, 3, 3, 0, 3, 1, 1);

INSERT INTO nl.task_data (task_id, nl_status, row_id, contact_id, phone_number, first_name,
                          last_name, gender, c0, c1, c2) VALUES
    (1, 0, 1, 1000000000, '12015550101', 'John', 'Smith', 'M', '2015550101', 'John', 'Smith'),
    (1, 0, 2, 1000000001, '12125550102', 'Mary', 'Johnson', 'F', '2125550102', 'Mary',
     'Johnson'),
    (1, 0, 3, 1000000002, '13105550103', 'Carlos', 'Garcia', 'M', '3105550103', 'Carlos',
     'Garcia');

-- ---------------------------------------------------------------------------------------------
-- Thesauri (the triggers keep thesaurus_scn up to date)
-- ---------------------------------------------------------------------------------------------

INSERT INTO tessal.thesaurus_group (group_id, "group", customer_id) VALUES
    (1, 'greeting', 1),
    (2, 'good morning', 1),
    (3, 'offer', 1),
    (4, 'ok', 1),
    (5, 'привет', 1),
    (6, 'скидка', 1),
    (7, 'greeting', 2),
    (8, 'good morning', 2);

INSERT INTO tessal.thesaurus_word (word_id, word, group_id) VALUES
    (1, 'hi', 1),
    (2, 'hey', 1),
    (3, 'greeting', 1),
    (4, 'good morning', 2),
    (5, 'morning', 2),
    (6, 'good day', 2),
    (7, 'discount', 3),
    (8, 'sale', 3),
    (9, 'special offer', 3),
    (10, 'deal', 3),
    (11, 'ok', 4),
    (12, 'okay', 4),
    (13, 'fine', 4),
    (14, 'привет', 5),
    (15, 'здравствуйте', 5),
    (16, 'добрый день', 5),
    (17, 'скидка', 6),
    (18, 'распродажа', 6),
    (19, 'акция', 6),
    (20, 'hi', 7),
    (21, 'hey', 7),
    (22, 'good morning', 8);
