// The product's name as the configuration gives it: every text of the page that names the
// application names it so (the maker's own services keep the maker's name).
import appConfig from "../../../config/tallywick.json";

export const PRODUCT_NAME: string = appConfig.productName;
