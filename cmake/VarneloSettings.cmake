# Build-time settings compiled into AppEnv. Every value is a deployment choice:
# the backend and web API values are empty unless the build sets them, so no key is ever committed.
set(VARNELO_SUPABASE_URL "" CACHE STRING "Hosted backend URL")
set(VARNELO_SUPABASE_ANON_KEY "" CACHE STRING "Key the backend client presents before sign-in")
set(VARNELO_SUPABASE_ANON_TOKEN "" CACHE STRING "The backend's anonymous token (JWT)")
set(VARNELO_SUPABASE_PUBLISHABLE_KEY_1 "" CACHE STRING "First publishable key of the backend project")
set(VARNELO_SUPABASE_PUBLISHABLE_KEY_2 "" CACHE STRING "Second publishable key of the backend project")
set(VARNELO_WEB_API_BASE_URL "" CACHE STRING "Origin of the product's web API")
set(VARNELO_WEB_OCR_BASE_URL "" CACHE STRING "Origin of the product's OCR web API")
set(VARNELO_RELEASE_MANIFEST_BASE_URL "" CACHE STRING "Origin that serves the release manifest")

# Public fund-data hosts; tests and local builds point them at a loopback fake.
set(VARNELO_EASTMONEY_FUND_BASE_URL "https://fund.eastmoney.com" CACHE STRING "Eastmoney fund site")
set(VARNELO_EASTMONEY_F10_API_BASE_URL "https://api.fund.eastmoney.com" CACHE STRING "Eastmoney F10 JSON API")
set(VARNELO_EASTMONEY_ARCHIVE_BASE_URL "https://fundf10.eastmoney.com" CACHE STRING "Eastmoney F10 archive pages")
set(VARNELO_EASTMONEY_SEARCH_BASE_URL "https://fundsuggest.eastmoney.com" CACHE STRING "Eastmoney fund search API")
set(VARNELO_TIANTIAN_BASE_URL "https://fundmobapi.eastmoney.com" CACHE STRING "Tiantian Fund valuation API")
set(VARNELO_SINA_BASE_URL "https://stock.finance.sina.com.cn" CACHE STRING "Sina Finance fund API")
set(VARNELO_TONGHUASHUN_API_BASE_URL "https://fund.10jqka.com.cn" CACHE STRING "Tonghuashun fund NAV API")
set(VARNELO_TONGHUASHUN_SITE_BASE_URL "https://fund.10jqka.com.cn" CACHE STRING "Tonghuashun fund site")
